"""Version checks and update requests against the real daemon: the node server's answers
that lead to no download, the latest version of field 11, the download's outcomes, a
failed check, and a "temp" that is a link. Every case keeps the program probed."""
import json
import os

import packages
import peers
from daemon_harness import wait_until
from update_bed import UpdateBed


class UpdateTest(UpdateBed):
    def test_answers_that_are_no_update_leave_nothing_downloaded(self):
        url = self.packages.url("/never.zip")
        cases = [
            # (version, answer's result, answer's data, a line it leads to)
            (1000, 5, "", "[ERROR]: Auto update response failed:"),
            (1010, 0, "not json 1010", "[ERROR]: Wrong format auto update response:not json 1010"),
            (1020, 0, '{"ver":1021,"level":0}',
             "[WARNING]: Node auto update response but no update for sid:1,version:1021"),
            (1030, 0, '{"ver":1031,"level":6}',
             '[ERROR]: Wrong format auto update response:{"ver":1031,"level":6}'),
            (1040, 0, json.dumps({"ver": 1041, "level": 6, "urls": url}),
             "[ERROR]: Wrong format auto update response:" + json.dumps(
                 {"ver": 1041, "level": 6, "urls": url})),
        ]
        programs = []
        for ver, result, data, _ in cases:
            self.node.plan(ver, latest=ver + 1, update=data, update_result=result)
            program = self.program()
            self.register(program, "/opt/answers/%d/program" % ver, ver)
            programs.append(program)
        for (ver, _, _, line), program in zip(cases, programs):
            self.wait_log(line)
            self.assertTrue(wait_until(
                lambda: len(self.node.requests(peers.ACTION_NODE_CHECKVERSION, ver)) >= 2, 10),
                "checked again")
            self.assertEqual(len(self.node.requests(peers.ACTION_NODE_AUTOUPDATE, ver)), 1)
            self.assert_probing_goes_on(program)
        self.assertIn("[ERROR]: VelmoraUpdateInfo::from_json due to no urls:", self.daemon.log())
        self.assertEqual(self.packages.requests(), [])

    def test_the_latest_version_is_the_low_word_of_field_11(self):
        cases = [
            # (version, latest, update requested, a line it leads to)
            (1100, 1101, True, "[INFO]: Found new version:1101,will update now!"),
            (1200, 1200, False, "[INFO]: No new version found,current:1200"),
            (1300, 0xFFFFFFFF, False,
             "[WARNING]: Using a test version:1300,no need update,current version is:-1"),
            (1400, 2 ** 32 + 1400, False, "[INFO]: No new version found,current:1400"),
        ]
        programs = []
        for ver, latest, _, _ in cases:
            self.node.plan(ver, latest=latest, update='{"ver":%d,"level":0}' % ver, once=False)
            program = self.program()
            self.register(program, "/opt/latest/%d/program" % ver, ver)
            programs.append(program)
        for (ver, _, requested, line), program in zip(cases, programs):
            self.wait_log(line)
            self.assertTrue(wait_until(
                lambda: len(self.node.requests(peers.ACTION_NODE_CHECKVERSION, ver)) >= 2, 10))
            self.assertEqual(bool(self.node.requests(peers.ACTION_NODE_AUTOUPDATE, ver)), requested)
            self.assert_probing_goes_on(program)
        check = self.node.requests(peers.ACTION_NODE_CHECKVERSION, 1100)[0]
        self.assertEqual(json.loads(check["data"]), {"osid": 4, "sid": 1, "ver": 1100})

    def test_a_failed_check_keeps_the_program_probed_and_checked(self):
        self.node.plan(1500, latest=1501, check_result=5)
        program = self.program()
        self.register(program, "/opt/failed-check/program", 1500)
        self.wait_log("[ERROR]: check_version failed:")
        self.assertTrue(wait_until(
            lambda: len(self.node.requests(peers.ACTION_NODE_CHECKVERSION, 1500)) >= 3, 15),
            "checked again at the next intervals")
        self.assert_probing_goes_on(program)
        self.assertEqual(self.node.requests(peers.ACTION_NODE_AUTOUPDATE, 1500), [])

    def test_download_outcomes(self):
        self.packages.add("/pkg.zip", packages.build_package([("fetched.txt", "fetched", 0o644)]))
        self.packages.redirect("/r1", "/r2")  # an absolute path: the same server
        self.packages.redirect("/r2", self.packages.url("/pkg.zip"))
        self.packages.redirect("/loop", "/loop")
        self.packages.add("/missing", b"gone", status=404)
        self.packages.add("/notzip", b"this is not an archive")
        cases = [
            # (folder, path, version, a line it leads to)
            ("redirected", "/r1", 2000, "[INFO]: Copy success from:"),
            ("loop", "/loop", 2010, "[ERROR]: Download update file failed,more redirections than:10"),
            ("missing", "/missing", 2020, "[ERROR]: Download update file failed:,code info:"),
            ("notzip", "/notzip", 2030, "[ERROR]: Auto update failed,due to unzip failed:"),
        ]
        programs = []
        for name, path, ver, _ in cases:
            self.node.plan(ver, latest=ver + 1, update=self.update_answer(0x02, path, ver + 1))
            program = self.program()
            self.register(program, os.path.join(self.folder(name), "program"), ver)
            programs.append(program)
        for (name, path, ver, line), program in zip(cases, programs):
            self.wait_log(line)
            folder = os.path.join(self.daemon.dir, name)
            self.assertTrue(wait_until(lambda: packages.work_files_left(folder) == [], 5),
                            packages.work_files_left(folder))
            self.assert_probing_goes_on(program)
        redirected = os.path.join(self.daemon.dir, "redirected")
        with open(os.path.join(redirected, "fetched.txt")) as f:
            self.assertEqual(f.read(), "fetched")
        self.assertEqual([len(self.packages.requests(p)) for p in ("/r1", "/r2", "/pkg.zip")],
                         [1, 1, 1])
        self.assertEqual(len(self.packages.requests("/loop")), 11, "the first and ten more")
        self.assertNotIn("fetched.txt", os.listdir(os.path.join(self.daemon.dir, "notzip")))

    def test_a_temp_that_is_a_link_fails_and_what_it_points_to_stays_untouched(self):
        elsewhere = self.folder("elsewhere")
        with open(os.path.join(elsewhere, "keep.txt"), "w") as f:
            f.write("keep")
        folder = self.folder("linked")
        os.symlink(elsewhere, os.path.join(folder, "temp"))
        self.packages.add("/linked.zip", packages.build_package([("keep.txt", "new", 0o644)]))
        self.node.plan(2100, latest=2101, update=self.update_answer(0x02, "/linked.zip", 2101))
        program = self.program()
        self.register(program, os.path.join(folder, "program"), 2100)
        self.wait_log("[ERROR]: update failed,create temp folder failed:" +
                      os.path.join(folder, "temp"))
        self.assert_probing_goes_on(program)
        self.assertEqual(os.listdir(elsewhere), ["keep.txt"])
        with open(os.path.join(elsewhere, "keep.txt")) as f:
            self.assertEqual(f.read(), "keep")
        self.assertEqual(self.packages.requests("/linked.zip"), [])
        self.assertEqual([n for n in os.listdir(folder) if n.endswith(".tmp")], [])


if __name__ == "__main__":
    import unittest
    unittest.main()
