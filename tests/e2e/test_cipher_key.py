"""The daemon's keys come from its key file, and no key value is ever logged or printed."""
import os
import secrets
import shutil
import tempfile
import unittest

from daemon_harness import Daemon, wait_until, write_ini


def port_bound(port):
    """True while a UDP socket is bound to the port (read from /proc, so that the probe
    never takes the port from the daemon)."""
    with open("/proc/net/udp", encoding="ascii") as table:
        next(table)
        return any(line.split()[1].endswith(":%04X" % port) for line in table)


def throwaway_keys():
    return {"commandkey": "cmd-" + secrets.token_hex(16),
            "passphrase": secrets.token_hex(8),
            "salt": secrets.token_hex(5)}


class CipherKeyTest(unittest.TestCase):
    def make_daemon(self, config=None):
        daemon = Daemon(config)
        self.addCleanup(daemon.close)
        return daemon

    def write_keys(self, daemon, keys, name="cipher.ini"):
        path = os.path.join(daemon.dir, name)
        write_ini(path, {"Cipher": keys})
        return path

    def assert_start_fails(self, daemon, key_file, secrets_in_file):
        daemon.start()
        self.assertEqual(daemon.wait_exit(10), 0)
        self.assertIn("Auto update start failed!\n", daemon.stdout())
        self.assertIn("[ERROR]: Missing or empty key Cipher.commandkey in cipher file:%s\n"
                      % key_file, daemon.log())
        for value in secrets_in_file:
            self.assertNotIn(value, daemon.log())
            self.assertNotIn(value, daemon.stdout())

    def test_missing_or_empty_command_key_fails_the_start(self):
        keys = throwaway_keys()
        cases = {
            "no commandkey": {"passphrase": keys["passphrase"], "salt": keys["salt"]},
            "empty commandkey": {"commandkey": "", "passphrase": keys["passphrase"],
                                 "salt": keys["salt"]},
            "no key file": None,
        }
        for name, content in cases.items():
            with self.subTest(name):
                daemon = self.make_daemon()
                path = os.path.join(daemon.dir, "cipher.ini")
                if content is None:
                    os.remove(path)
                else:
                    self.write_keys(daemon, content)
                self.assert_start_fails(daemon, path, [keys["passphrase"], keys["salt"]])

    def test_cipherfile_names_the_key_file(self):
        daemon = self.make_daemon({"System": {"cipherfile": "other-keys.ini"}})
        keys = throwaway_keys()
        # A good cipher.ini does not help when the configured file lacks the key.
        self.write_keys(daemon, keys)
        self.assert_start_fails(daemon, os.path.join(daemon.dir, "other-keys.ini"),
                                [keys["commandkey"]])

    def test_normal_start_never_shows_a_key(self):
        outside = tempfile.mkdtemp(prefix="orv-keys-")
        self.addCleanup(shutil.rmtree, outside, True)
        cases = {
            "default cipher.ini": (None, None),
            "relative cipherfile": ("other-keys.ini", None),
            "absolute cipherfile": (os.path.join(outside, "keys.ini"), outside),
        }
        for name, (cipherfile, folder) in cases.items():
            with self.subTest(name):
                config = {"System": {"loglevel": 0}}
                if cipherfile:
                    config["System"]["cipherfile"] = cipherfile
                daemon = self.make_daemon(config)
                keys = throwaway_keys()
                if cipherfile:
                    os.remove(os.path.join(daemon.dir, "cipher.ini"))
                    write_ini(os.path.join(folder or daemon.dir, cipherfile), {"Cipher": keys})
                else:
                    self.write_keys(daemon, keys)
                daemon.start()
                self.assertTrue(wait_until(lambda: port_bound(daemon.port), 10),
                                "the daemon starts its service after the keys")
                self.assertTrue(daemon.running())
                self.assertIsNotNone(daemon.stop())
                self.assertNotIn("Auto update start failed!", daemon.stdout())
                for value in keys.values():
                    self.assertNotIn(value, daemon.log())
                    self.assertNotIn(value, daemon.stdout())


if __name__ == "__main__":
    unittest.main()
