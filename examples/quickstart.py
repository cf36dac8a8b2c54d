"""Quickstart: import the engine and show its version."""
import quillmar_engine

print("quillmar", quillmar_engine.__version__)
