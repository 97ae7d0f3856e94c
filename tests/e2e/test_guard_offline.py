"""Restarts of guarded programs while no server name resolves (the built-in query servers,
as on a machine offline): a program that stops answering, or whose process ended, is
started again as soon as with the servers answering."""
import unittest

import guarded_program


class OfflineRestartTest(guarded_program.RestartCase):
    system = {"servers": None}

    def test_programs_that_stop_answering_are_started_again(self):
        self.check_restarts()


if __name__ == "__main__":
    unittest.main()
