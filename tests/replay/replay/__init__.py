"""The local Yahoo Finance replay server, one job per module; yahoo_replay.py next to this folder
is its entry point and re-exports the names its users import. README.md there lists the modules."""
