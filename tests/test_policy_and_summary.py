"""The acceptance policy, what `tarnwell verify` shows, and its worker processes, in-process.

The command line itself (statuses, files, terminals) is driven in
test_cli.py; here the reports come straight from the module and the
functions that judge, render and distribute them are called directly.
"""

from __future__ import annotations

import argparse
import json
import os
from typing import Any

import pytest

import tarnwell
import package_builder as pb
from tarnwell.policy import Policy, Verdict, add_policy_arguments
from tarnwell.summary import Style, jsonl_line, quiet_line, summary, tally_line
from tarnwell.verifying import Settings, Task, Worker, batches, document_kind, forked, pooled, verify_all

TRUST = pb.trust()


def contradicted() -> dict[str, Any]:
    """Complete evidence of one small order: the contract's requirement is FALSE."""
    done = [pb.Evidence(pb.uuid(n), pb.complete_body("order", as_of="1714564800"), source=s) for n, s in ((3, "erp"), (4, "crm"))]
    return pb.signed_package(pb.Draft(evidence=[pb.order(1, amount="5"), *done]))


def with_signatures(package: dict[str, Any], signatures: list[Any]) -> dict[str, Any]:
    # Signatures are outside the commitment: copying or dropping them needs no resealing.
    return dict(package, signatures=signatures)


SUPPORTED = pb.signed_package()
SIGNATURE = SUPPORTED["signatures"][0]
REPORTS = {
    "supported": pb.verify(SUPPORTED, trust=TRUST),
    "contradicted": pb.verify(contradicted(), trust=TRUST),
    "copied": pb.verify(with_signatures(SUPPORTED, [SIGNATURE] * 3), trust=TRUST),
    "unsigned": pb.verify(with_signatures(SUPPORTED, []), trust=TRUST),
    "untrusted": pb.verify(SUPPORTED),
    "refused": pb.verify(with_signatures(SUPPORTED, [dict(SIGNATURE, keyId="ev1")]), trust=TRUST),
}


def test_the_reports_are_what_the_cases_say():
    assert [REPORTS[k]["outcome"] for k in REPORTS] == ["complete"] * 4 + ["incomplete", "refused"]
    assert REPORTS["contradicted"]["properties"]["decisionReproduced"]["decision"] == "CONTRADICTED"
    assert REPORTS["copied"]["verifiedIssuerKeys"] == ["iss1"] * 3


@pytest.mark.parametrize(
    "report, policy, failed",
    [
        ("supported", Policy(), ()),
        ("supported", Policy("SUPPORTED", 1), ()),
        ("contradicted", Policy(), ()),  # verified is not accepted: only a policy says no
        ("contradicted", Policy("SUPPORTED"), ("decision CONTRADICTED, SUPPORTED required",)),
        ("contradicted", Policy("CONTRADICTED", 1), ()),
        ("copied", Policy(signers=1), ()),
        ("copied", Policy(signers=2), ("1 distinct issuer key counted, 2 required",)),
        ("unsigned", Policy(signers=1), ("0 distinct issuer keys counted, 1 required",)),
        ("unsigned", Policy(signers=0), ()),
        ("untrusted", Policy("SUPPORTED", 1), (
            "decision not recomputed, SUPPORTED required (verified without a trust registry)",
            "0 distinct issuer keys counted, 1 required (verified without a trust registry)",
        )),
        ("refused", Policy(), ("the package was refused (ISSUER_SIGNATURE_INVALID)",)),
    ],
)
def test_policy_judges_the_report(report, policy, failed):
    verdict = policy.judge(REPORTS[report])
    assert verdict == Verdict(not failed, failed)
    assert policy.judge(json.dumps(REPORTS[report])) == verdict  # the text judges the same
    assert str(verdict) == ("accepted" if not failed else "not accepted: " + "; ".join(failed))


def test_policy_flags_and_bad_values():
    parser = argparse.ArgumentParser()
    add_policy_arguments(parser)
    assert Policy.from_arguments(parser.parse_args([])) == Policy()
    assert not Policy().given
    policy = Policy.from_arguments(parser.parse_args(["--require-decision", "UNDETERMINED", "--require-signers", "2"]))
    assert policy == Policy("UNDETERMINED", 2) and policy.given
    assert policy.describe() == "decision UNDETERMINED, 2 distinct signers"
    for bad in (["--require-decision", "supported"], ["--require-signers", "-1"], ["--require-signers", "two"]):
        with pytest.raises(SystemExit):
            parser.parse_args(bad)
    for decision, signers in (("yes", None), (None, -1), (None, True)):
        with pytest.raises(ValueError):
            Policy(decision, signers)
    with pytest.raises(ValueError):
        Policy().judge("[]")


def test_summary_names_the_decision_and_distinct_signers():
    lines = summary("p.json", REPORTS["copied"])
    assert lines[0] == "p.json: complete"
    assert "  decision    SUPPORTED, recomputed from the evidence" in lines
    assert "  signers     1 distinct issuer key (iss1); 3 signatures counted, copies by one key count once" in lines
    assert "    issuerSignature     established, 3 counted" in lines  # the module's own count, as it is

    assert "  signers     none: the package carries no issuer signature" in summary("p", REPORTS["unsigned"])
    untrusted = summary("p", REPORTS["untrusted"])
    assert "  decision    not recomputed; the package records SUPPORTED (only stated)" in untrusted
    assert "  signers     none counted: no trust registry (1 signature carried, not checked)" in untrusted

    refused = REPORTS["refused"]["refusal"]
    assert summary("p", REPORTS["refused"], hints=["look"]) == ["p: refused", f"  {refused['code']}: {refused['detail']}", "  hint: look"]


def test_summary_and_quiet_line_with_a_policy_and_colour():
    verdict = Policy("SUPPORTED").judge(REPORTS["contradicted"])
    lines = summary("p", REPORTS["contradicted"], verdict)
    assert lines[-1] == "  policy      not accepted: decision CONTRADICTED, SUPPORTED required"
    assert quiet_line("p", REPORTS["contradicted"], verdict) == "p: complete CONTRADICTED; not accepted: decision CONTRADICTED, SUPPORTED required"
    assert quiet_line("p", REPORTS["supported"], Policy("SUPPORTED").judge(REPORTS["supported"])) == "p: complete SUPPORTED"
    assert quiet_line("p", REPORTS["untrusted"]) == "p: incomplete -"
    assert quiet_line("p", REPORTS["refused"]) == "p: refused ISSUER_SIGNATURE_INVALID"
    assert quiet_line("p", None, error_code="FILE") == "p: not verified FILE"

    colour = Style(True)
    assert summary("p", REPORTS["supported"], style=colour)[0] == "p: \x1b[32mcomplete\x1b[0m"
    assert quiet_line("p", REPORTS["refused"], style=colour) == "p: \x1b[31mrefused\x1b[0m ISSUER_SIGNATURE_INVALID"
    assert "\x1b[31mnot accepted" in summary("p", REPORTS["contradicted"], verdict, style=colour)[-1]
    assert "\x1b" not in "".join(summary("p", REPORTS["supported"], verdict))


def test_jsonl_line_carries_the_report_or_the_error():
    text = pb.enc(REPORTS["supported"]).decode()
    line = json.loads(jsonl_line("a b.json", text))
    assert line == {"path": "a b.json", "report": REPORTS["supported"]}
    line = json.loads(jsonl_line("x.json", None, ("FILE", "no such file")))
    assert line == {"path": "x.json", "error": {"code": "FILE", "message": "no such file"}}
    verdict = Policy(signers=2).judge(text)
    line = json.loads(jsonl_line("p", text, verdict=verdict))
    assert line["policy"] == {"accepted": False, "failed": ["1 distinct issuer key counted, 2 required"]}
    # A file name that is not UTF-8 still gives a JSON line.
    assert json.loads(jsonl_line("caf\udce9.json", None, ("FILE", "no such file")))["path"] == "caf\udce9.json"


def test_tally_line():
    tally = {"complete": 2, "refused": 1}
    assert tally_line(3, tally) == "3 packages: 2 complete, 0 incomplete, 1 refused, 0 not verified"
    assert tally_line(3, tally, 1) == "3 packages: 2 complete, 0 incomplete, 1 refused, 0 not verified; 1 not accepted by the policy"


def test_batches_keep_the_order_and_spread_the_work():
    tasks = [Task(f"p{i}", b"x" * 10) for i in range(200)]
    groups = batches(tasks, 2)
    assert [t for g in groups for t in g] == tasks
    assert [len(g) for g in groups] == [13] * 15 + [5]
    assert {len(g) for g in batches(tasks * 10, 2)} == {64, 16}  # at most 64 packages a batch
    # Large packages close a batch early, so they still spread over the workers.
    data = b"x" * (3 << 20)
    big = [Task(f"b{i}", data) for i in range(40)]
    assert [len(g) for g in batches(big, 2)] == [2] * 20
    assert [len(g) for g in batches(big[:10], 2)] == [1] * 10
    assert batches(tasks[:1], 4) == [tasks[:1]]
    # Never more batches than one pipe write can number, whatever the sizes.
    many = [Task(f"m{i}", data if i % 2 else b"") for i in range(5000)]
    assert len(batches(many, 2)) <= 1024 and [t for g in batches(many, 2) for t in g] == many


@pytest.mark.parametrize(
    "text, words",
    [
        (TRUST, "this is a trust registry, not a package: give it with --trust"),
        (pb.enc(pb.Draft().components()["evidence/statements.json"][0]), "signed evidence statement"),
        (pb.enc(pb.Draft().contract), "work contract"),
        (b"[1,2]", "this JSON text is an array; a package is an object with the members files, manifest"),
        (b'{"claim":{},"tenant":"t"}', 'this JSON object has the members "claim", "tenant"; a package has files'),
        (pb.enc(with_signatures(SUPPORTED, [])), None),
    ],
)
def test_document_kind_says_what_a_text_is_instead(text, words):
    kind = document_kind(text)
    assert kind == words if words is None else words in kind


@pytest.fixture
def package_files(tmp_path):
    paths = []
    for i, package in enumerate([SUPPORTED, contradicted(), with_signatures(SUPPORTED, [])] * 7):
        path = tmp_path / f"p{i:02d}.json"
        path.write_bytes(pb.enc(package))
        paths.append(str(path))
    return [Task(p) for p in paths] + [Task(str(tmp_path / "gone.json"))]


def test_workers_give_what_one_process_gives_in_order(package_files):
    settings = Settings(trust=tarnwell.TrustRegistry(TRUST), policy=Policy("SUPPORTED"), view="quiet")
    steps = []
    one = list(verify_all(package_files, settings, 1, lambda: steps.append(1)))
    assert len(steps) == len(one) == len(package_files)
    assert [v.status for v in one[:3]] == [0, 4, 0] and one[-1].status == 3
    assert list(verify_all(package_files, settings, 3, lambda: None)) == one
    groups = batches(package_files, 2)
    assert sorted(pooled(groups, settings, 2)) == sorted(forked(groups, settings, 2))


def test_a_worker_that_fails_or_dies_is_reported(package_files, monkeypatch):
    def boom(self, task):
        raise ValueError("boom")

    monkeypatch.setattr(Worker, "run", boom)
    with pytest.raises(RuntimeError, match="a worker process failed: ValueError: boom"):
        list(verify_all(package_files, Settings(), 2, lambda: None))
    monkeypatch.setattr(Worker, "run", lambda self, task: os._exit(9))
    with pytest.raises(RuntimeError, match="a worker process ended before its packages were verified"):
        list(verify_all(package_files, Settings(), 2, lambda: None))
