"""Shape checks shared by the JSON objects that configure the server: scenarios, their rules and
throttle, and control requests."""


def check_keys(config, allowed, what):
    """Raises ValueError unless config is a JSON object whose keys are all in allowed."""
    if not isinstance(config, dict):
        raise ValueError(f"{what} must be a JSON object")
    unknown = sorted(set(config) - set(allowed))
    if unknown:
        raise ValueError(f"unknown {what} key {unknown[0]!r}")
