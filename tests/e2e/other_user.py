"""Another user of the machine, played as `nobody`: scripts run through setpriv with a
readable copy of the wire module, since the checkout may be closed to other users.
Needs root.

    folder = other_user.wire_folder()
    subprocess.Popen(other_user.as_nobody(SCRIPT, folder, ARG, descriptors=2048))
    other_user.remove_wire_folder(folder)
"""
import os
import shutil
import sys
import tempfile

NOBODY = 65534
HERE = os.path.dirname(os.path.abspath(__file__))


def wire_folder():
    """A new folder that every user may read, with a copy of wire.py."""
    folder = tempfile.mkdtemp(prefix="orv-wire-")
    os.chmod(folder, 0o755)
    shutil.copy(os.path.join(HERE, "wire.py"), folder)
    os.chmod(os.path.join(folder, "wire.py"), 0o644)
    return folder


def remove_wire_folder(folder):
    shutil.rmtree(folder, ignore_errors=True)


def as_nobody(script, folder, *args, descriptors=1024):
    """The command line that runs a Python script as nobody with room for descriptors
    descriptors; its arguments are the wire module's folder, then args."""
    return ["prlimit", "--nofile=%d" % descriptors, "setpriv", "--reuid=%d" % NOBODY,
            "--regid=%d" % NOBODY, "--clear-groups", sys.executable, "-B", "-c", script,
            folder] + [str(arg) for arg in args]
