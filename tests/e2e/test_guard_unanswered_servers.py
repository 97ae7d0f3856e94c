"""Restarts of guarded programs while the servers named never answer (the harness's
discard port): a program that stops answering, or whose process ended, is started again
as soon as with the servers answering."""
import unittest

import guarded_program


class UnansweredServersRestartTest(guarded_program.RestartCase):
    def test_programs_that_stop_answering_are_started_again(self):
        self.check_restarts()


if __name__ == "__main__":
    unittest.main()
