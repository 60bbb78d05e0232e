"""Zips the running interpreter's pure-Python standard library: make_stdlib_zip.py VERSION OUT."""
import os
import sys
import sysconfig
import zipfile

SKIP = {"__pycache__", "site-packages", "dist-packages", "test", "tests", "idlelib",
        "tkinter", "turtledemo", "ensurepip", "lib2to3"}


def main():
    version, out = sys.argv[1], sys.argv[2]
    have = "%d.%d" % sys.version_info[:2]
    if have != version:
        sys.exit("interpreter is %s, the linked runtime is %s" % (have, version))
    root = sysconfig.get_path("stdlib")
    tmp = out + ".part"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as zf:
        for folder, dirs, files in os.walk(root):
            dirs[:] = sorted(d for d in dirs if d not in SKIP and not d.startswith("config-"))
            for name in sorted(files):
                if name.endswith(".py"):
                    path = os.path.join(folder, name)
                    zf.write(path, os.path.relpath(path, root))
    os.replace(tmp, out)


main()
