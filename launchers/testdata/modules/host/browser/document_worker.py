"""Test stand-in for the document worker: the same report as the runtime's stand-in."""
from host.browser import entry

if __name__ == "__main__":
    entry.main()
