"""Re-export of the extension's names, and the submodule paths its documentation uses."""
import sys
import types

# Submodule paths (``quillmar_engine.llm`` and so on) and the extension names each one shows.
_SUBMODULE_NAMES = {
    "llm": ("ToolCall", "ToolCallList", "ChatMessage", "ChatMessageList", "ChatTool", "ChatToolList",
            "CompletionParams", "ChatCompletion", "Provider", "_CallbackThreadProvider", "Tool",
            "RateLimitedProvider", "OpenAIProvider", "SchemaProvider"),
}


def export_names(namespace, extension):
    names = [n for n in dir(extension) if not n.startswith("__")]
    for name in names:
        namespace.setdefault(name, getattr(extension, name))
    package = namespace["__name__"]
    for sub, shown in _SUBMODULE_NAMES.items():
        module = types.ModuleType(f"{package}.{sub}")
        for name in shown:
            if hasattr(extension, name):
                setattr(module, name, getattr(extension, name))
        sys.modules[module.__name__] = module
        namespace[sub] = module
    for sub in ("mcp", "a2a"):
        if hasattr(extension, sub):
            sys.modules[f"{package}.{sub}"] = getattr(extension, sub)
    return [n for n in names if not n.startswith("_")]
