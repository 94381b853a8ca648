"""Demo: imports tarvolix and lists what it offers (the solve comes with the element kernels)."""
import tarvolix

print("tarvolix offers:", sorted(n for n in dir(tarvolix) if not n.startswith("_")))
