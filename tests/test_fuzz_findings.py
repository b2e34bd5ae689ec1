"""Inputs the fuzz targets (fuzz/) found faults with, each reaching the same
core code through a module function. The faults were undefined behaviour
that a sanitized build reports; here each case pins the correct answer."""

from __future__ import annotations

from package_builder import Draft, signed_package, trust, verify


def test_report_with_an_empty_tenant_is_written():
    # The report copies the tenant; an empty copy has no storage, and writing
    # it passed a null pointer to memcpy.
    package = signed_package(Draft(tenant=""))
    report = verify(package)
    assert report["tenant"] == ""
    assert report["outcome"] == "incomplete"
    refused = verify(package, trust=trust())
    assert refused["outcome"] == "refused"
    assert refused["refusal"]["code"] == "FOREIGN_TENANT_EVIDENCE"
