"""Restarts of guarded programs with the family's servers answering: a program that stops
answering, or whose process ended, is started again within the bound that the other
server settings are held to."""
import unittest

import guarded_program
import peers


class AnsweringServersRestartTest(guarded_program.RestartCase):
    def serve(self):
        server = peers.serve_family(self.daemon, list_text=peers.server_list(9))
        self.addCleanup(server.close)

    def test_programs_that_stop_answering_are_started_again(self):
        self.check_restarts()


if __name__ == "__main__":
    unittest.main()
