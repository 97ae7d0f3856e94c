"""A program folder whose "data" is a symbolic link to a folder beside it that holds the
program's database, updated by a package that carries data/default.conf. Where only root
can change the folder the link leads to (and every folder on the way), the copy writes
through the link, which stays a link, and the database stays; where others could have led
the link elsewhere, the update fails at the copy, with an ERROR naming the link, and
nothing is written through it."""
import os

import packages
from daemon_harness import wait_until
from update_bed import UpdateBed


class ProgramLinkTest(UpdateBed):
    def linked_program(self, name, data_mode):
        """A program folder name with its executable and "data -> ../<name>-data" (mode
        data_mode, holding db.sqlite); the folder and the data folder."""
        folder = self.folder(name)
        with open(os.path.join(folder, "program"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(folder, "program"), 0o755)
        data = self.folder(name + "-data")
        os.chmod(data, data_mode)
        with open(os.path.join(data, "db.sqlite"), "wb") as f:
            f.write(b"the database")
        os.symlink("../%s-data" % name, os.path.join(folder, "data"))
        return folder, data

    def test_the_copy_writes_through_a_trusted_link_and_never_through_another(self):
        package = packages.build_package([("data/default.conf", "new conf", 0o644),
                                          ("app.conf", "new app", 0o644)])
        self.packages.add("/linked.zip", package)
        cases = [
            # (name, mode of the folder the link leads to, version)
            ("trusted", 0o755, 7000),
            ("open", 0o777, 7010),
        ]
        programs = []
        for name, mode, ver in cases:
            folder, data = self.linked_program(name, mode)
            self.node.plan(ver, latest=ver + 1,
                           update=self.update_answer(0x02, "/linked.zip", ver + 1))
            program = self.program()
            self.register(program, os.path.join(folder, "program"), ver)
            programs.append((program, folder, data))

        (trusted, folder, data), (opened, open_folder, open_data) = programs
        self.wait_log("[INFO]: Copy success from:" + os.path.join(folder, "temp"))
        self.assertEqual(os.readlink(os.path.join(folder, "data")), "../trusted-data")
        self.assertEqual(sorted(os.listdir(data)), ["db.sqlite", "default.conf"])
        with open(os.path.join(data, "default.conf")) as f:
            self.assertEqual(f.read(), "new conf")
        with open(os.path.join(data, "db.sqlite"), "rb") as f:
            self.assertEqual(f.read(), b"the database")
        self.assertTrue(wait_until(lambda: packages.work_files_left(folder) == [], 5))

        link = os.path.join(open_folder, "data")
        self.wait_log('[ERROR]: copy failed,will not write through the link:"%s",info:%s: '
                      "writable by group or others" % (link, open_data))
        # Every attempt of the copy meets the same link: the update fails at the copy.
        self.wait_log("[ERROR]: Copy failed from:" + os.path.join(open_folder, "temp") +
                      ",to:" + open_folder, 40)
        self.assertEqual(os.readlink(link), "../open-data")
        self.assertEqual(os.listdir(open_data), ["db.sqlite"])
        self.assertTrue(wait_until(lambda: packages.work_files_left(open_folder) == [], 5))
        for program in (trusted, opened):
            self.assert_probing_goes_on(program)


if __name__ == "__main__":
    import unittest
    unittest.main()
