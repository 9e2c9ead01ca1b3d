#!/usr/bin/env python3
"""Refreshes the fuzz drivers' seed corpora (fuzz/corpus/<driver>/) from the string fixtures of
the unit tests: every string literal (adjacent pieces joined) of the named test files that looks
like the driver's input. Seeds taken from the stand-in market's answers are kept as they are."""
import hashlib
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"

# driver: (test files, what an input of that driver looks like)
SOURCES = {
    "json_scan": (["platform/json_scan_test.cpp", "platform/json_test.cpp"], r"^\s*[\[{]"),
    "book_page": (["nicehash/orderbook_test.cpp", "nicehash/orderbook_stream_test.cpp"], r"stats"),
    "canonical_scan": (["platform/canonical_scan_test.cpp"], r"^\{"),
    "audit_chain": (["records/audit_test.cpp", "records/audit_stream_test.cpp"], r"prev_hash"),
    "env_file": (["core/envfile_test.cpp", "core/settings_test.cpp"], r"^[A-Z_]+\s*="),
    "users_file": (["pelkat/pelkat_users_test.cpp"], r"key_id|\"role\""),
    "access_log": (["pelkat/pelkat_log_test.cpp", "app/verify_access_log_test.cpp"], r"\"ev\""),
    "request_head": (["pelkat/fuzz_test.cpp", "pelkat/limits_test.cpp"], r"^(GET|POST|HEAD) "),
    "markets_file": (["venues/markets_test.cpp"], r"^\s*\{"),
    "recordings": (["strategy/recordings_test.cpp", "nicehash/orderbook_test.cpp"], r"\"t\""),
    "nh_my_orders": (["nicehash/own_orders_test.cpp"], r"\"list\""),
    "nh_wallet": (["nicehash/caps_test.cpp"], r"available"),
    "nh_create_answer": (["nicehash/nh_client_test.cpp", "nicehash/orders_test.cpp"], r"^\{"),
    "nh_global_stats": (["nicehash/reading_test.cpp"], r"^\s*\{"),
    "kryptex_workers": (["nicehash/reading_test.cpp"], r"workers|hashrate"),
    "explorer_answers": (["nicehash/reading_test.cpp"], r"^\s*[\[{]"),
    "fleet_file": (["fleet/fleet_sites_test.cpp", "fleet/fleet_table_test.cpp"], r"sites"),
    "fleet_status": (["fleet/fleet_answer_check_test.cpp", "fleet/fleet_client_test.cpp",
                      "fleet/fleet_task_test.cpp"],
                     r"\"ts\"|^\s*\[|^\s*$"),
    "nh_server_time": (["nicehash/nh_client_test.cpp", "app/startup_test.cpp"], r"serverTime"),
    "nh_pools": (["nicehash/nh_client_test.cpp"], r"\"list\"|^\{\"id\""),
    "mining_pools": (["venues/sell_watch_test.cpp"], r"pools|blockCount"),
    "radar_lists": (["intel/price_radar_test.cpp"], r"models|node_number"),
    "packet_list": (["intel/price_radar_test.cpp"], r"pricePerHourCents"),
    "setting_texts": (["records/farm_test.cpp", "intel/host_router_test.cpp",
                       "pelkat/user_command_test.cpp", "app/upgrade_test.cpp",
                       "venues/braiins/braiins_client_test.cpp", "fleet/fleet_table_test.cpp"],
                      r"^[a-z0-9]+:\S|=\d|^\s*v?\d+\.\d+\.\d+\s*$|^[0-9a-fA-F]{64}$|^\s*\d+\s*$|"
                      r"^[a-z0-9-]+(,[a-z0-9-]+)*$"),
    "ledger_file": (["records/ledger_test.cpp"], r"^(date|\d{4}-\d\d-\d\d),"),
    "golive_files": (["pelkat/golive_test.cpp", "app/golive_run_test.cpp"], r"START|event_type"),
    "clore_memory": (["gpu/clore/clore_state_test.cpp", "gpu/clore/hive_template_test.cpp"],
                     r"^\s*[\[{]"),
    "clore_create_log": (["gpu/clore/clore_state_test.cpp"], r"\"ts\""),
    "hive_template": (["gpu/clore/hive_template_test.cpp"], r"^\s*[\[{]|dpapi:"),
    "venue_state": (["gpu/vast/vast_agent_test.cpp", "venues/braiins/braiins_state_test.cpp",
                     "app/braiins_run_test.cpp"], r"^\s*\{"),
    "brain_file": (["nicehash/brain_test.cpp"], r"^\s*\{"),
    "gpu_watch_files": (["gpu/pool_measured_test.cpp", "gpu/watch/vast_market_inputs_test.cpp",
                         "present/farm_section_test.cpp"], r"^\s*\{"),
}

# Bytes a driver reads before its input proper (the request head's first byte is the size of the
# pieces the connection hands over).
PREFIX = {"request_head": b"\x05"}

LITERAL = re.compile(r'R"([^(\s]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', re.S)
ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "0": "\0", '"': '"', "\\": "\\", "'": "'"}


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            nxt = text[i + 1]
            if nxt == "x":
                m = re.match(r"[0-9a-fA-F]{1,2}", text[i + 2:])
                out.append(chr(int(m.group(0), 16)) if m else "x")
                i += 2 + (len(m.group(0)) if m else 0)
                continue
            out.append(ESCAPES.get(nxt, nxt))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def literals(source):
    pieces, last_end = [], None
    for m in LITERAL.finditer(source):
        text = m.group(2) if m.group(2) is not None else unescape(m.group(3))
        if last_end is not None and source[last_end:m.start()].strip() == "" and pieces:
            pieces[-1] += text
        else:
            pieces.append(text)
        last_end = m.end()
    return pieces


def main():
    for driver, (files, shape) in SOURCES.items():
        folder = CORPUS / driver
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.glob("test-*"):
            old.unlink()
        seen = set()
        for name in files:
            path = ROOT / "tests" / name
            if not path.exists():
                continue
            for text in literals(path.read_text(encoding="utf-8", errors="surrogateescape")):
                if not re.search(shape, text, re.M) or text in seen:
                    continue
                seen.add(text)
                data = PREFIX.get(driver, b"") + text.encode("utf-8", errors="surrogateescape")
                digest = hashlib.sha1(data).hexdigest()[:16]
                (folder / f"test-{digest}").write_bytes(data)
        print(f"{driver}: {len(seen)} seeds from the tests")


if __name__ == "__main__":
    main()
