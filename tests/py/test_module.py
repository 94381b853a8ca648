import tarvolix


def test_module_imports():
    assert tarvolix.__name__ == "tarvolix"
