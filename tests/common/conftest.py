"""Fixtures for the tests of the helpers every module shares."""
import pytest

from saved_files import FILES, SavedFile


@pytest.fixture(params=FILES)
def saved_file(request, home, fresh_store):
    """A SavedFile of each kind in this test's home folder."""
    return SavedFile(request.param, home, fresh_store)
