"""The table's program_check column: the [Update] program_check that a row's daemon ran
with. The black-box harness writes 0 into every daemon's config.ini unless told otherwise,
since the guarded programs of its beds, and of most of the bench's rows, are sockets of
the test process, which runs none of the programs they name; a row whose daemon leaves
the key out runs with the default, 1. Rows without a daemon leave the column empty."""

COLUMN = "program_check"
NOTE = ("program_check: the [Update] program_check of the row's daemon, or of the check it "
        "times (empty: no daemon). "
        "0 is the black-box harness's setting: the programs of those rows are sockets of "
        "the bench process, which runs none of the programs they name, so with the "
        "default (1) their registrations, stop guards and removals would be refused. 0 "
        "keeps the rule on the owners of the sockets on the sender's port alone.")


def of(daemon):
    """The setting of a harness Daemon as the column shows it: "0", or "1" (the default)
    when its config.ini leaves the key out."""
    return str(daemon.config.get("Update", {}).get("program_check", 1))


def marked(rows, setting):
    """The rows with setting in the column."""
    return [tuple(row) + (setting,) for row in rows]


def filled(rows):
    """The rows with the column, left empty where a row has none."""
    return [tuple(row) + ("",) * (4 - len(row)) for row in rows]
