"""Re-export of the extension's names, and the submodule paths its documentation uses."""
import sys
import types

# Submodule paths (``quillmar_engine.llm`` and so on) and the extension names each one shows.
_SUBMODULE_PREFIXES = {
    "llm": ("Chat", "Completion", "Provider", "Tool", "OpenAI", "Schema", "RateLimited", "_Callback"),
}


def export_names(namespace, extension):
    names = [n for n in dir(extension) if not n.startswith("__")]
    for name in names:
        namespace.setdefault(name, getattr(extension, name))
    package = namespace["__name__"]
    for sub, prefixes in _SUBMODULE_PREFIXES.items():
        module = types.ModuleType(f"{package}.{sub}")
        for name in names:
            if name.startswith(prefixes):
                setattr(module, name, getattr(extension, name))
        sys.modules[module.__name__] = module
        namespace[sub] = module
    for sub in ("mcp", "a2a"):
        if hasattr(extension, sub):
            sys.modules[f"{package}.{sub}"] = getattr(extension, sub)
    return [n for n in names if not n.startswith("_")]
