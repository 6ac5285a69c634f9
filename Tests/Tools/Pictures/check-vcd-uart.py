#!/usr/bin/env python3
"""errlog-sim's waveform read back by a real logic-analyzer decoder.

    check-vcd-uart.py ERRLOG_SIM WORK_DIR [SCENARIO.json] [--runs-only]

Runs the scenario (the built-in default without one) with --json and --vcd,
then, for every UART that sent bytes, decodes its line with sigrok-cli's UART
decoder at the baud rate, word length, parity and stop bits the report gives
(the driver programs them before the first byte) and requires exactly the
bytes the report lists, with no parity or framing complaint. It also counts
each device's accesses on its strobe against the report's access counts: a
pulse is one access, or the count the header's comment gives a run of
identical accesses drawn as one pulse; and, in the file written with
--vcd-each-access, a pulse is one access (not with --runs-only: a stuck
UART's million-poll waits make that file large and slow to write). The
file must stay below 10 MB.
"""
import json
import os
import subprocess
import sys

from checks import arguments, finish

PARITY = {0x08: "odd", 0x18: "even", 0x28: "one", 0x38: "zero"}  # LCR bits 5:3 with parity enabled


def decoder_options(lcr, divisor):
    baud = 115200 // (divisor or 0x10000)
    data_bits = 5 + (lcr & 0x03)
    parity = PARITY.get(lcr & 0x38, "none") if lcr & 0x08 else "none"
    # sigrok's decoder offers at most 1.5 stop bits; it checks the first one.
    stop_bits = "1.5" if lcr & 0x04 else "1.0"
    return f"baudrate={baud}:data_bits={data_bits}:parity={parity}:stop_bits={stop_bits}", data_bits


def decode(vcd, signal, options):
    command = ["sigrok-cli", "-i", vcd, "-I", "vcd:downsample=100", "-P", f"uart:rx={signal}:{options}",
               "-A", "uart=rx-data:rx-parity-err:rx-warnings"]
    result = subprocess.run(command, capture_output=True, text=True, check=True)
    values = []
    for line in result.stdout.splitlines():
        _, _, text = line.partition(": ")
        try:
            values.append(int(text, 16))
        except ValueError:
            values.append(text)  # a complaint, which no expected byte equals
    return values


def strobe_accesses(vcd):
    """Accesses per strobe: a rising edge counts 1, or its run's count."""
    ids, counts, level, runs = {}, {}, {}, {}
    now = 0
    in_comment = False
    with open(vcd) as file:
        for line in file:
            parts = line.split()
            if parts[:1] == ["$comment"]:
                in_comment = True
            elif in_comment and parts == ["$end"]:
                in_comment = False
            elif in_comment and len(parts) == 3 and parts[0].isdigit():
                runs[(int(parts[0]), parts[1])] = int(parts[2])
            elif parts[:1] == ["$var"]:
                ids[parts[3]] = parts[4]
            elif line.startswith("#"):
                now = int(line[1:])
            elif line[:1] in "01" and line[1:].strip() in ids:
                name = ids[line[1:].strip()]
                if line[0] == "1" and level.get(name) == "0":
                    counts[name] = counts.get(name, 0) + runs.pop((now, name), 1)
                level[name] = line[0]
    return counts, runs


MAX_BYTES = 10 * 1000 * 1000


def main():
    runs_only = "--runs-only" in sys.argv
    if runs_only:
        sys.argv.remove("--runs-only")
    errlog_sim, work_dir, scenario, name = arguments()
    vcd = os.path.join(work_dir, name + ".vcd")
    each_vcd = os.path.join(work_dir, name + "-each-access.vcd")
    run = subprocess.run([errlog_sim, "run", *scenario, "--json", "--vcd", vcd], capture_output=True, text=True)
    files = [vcd]
    if not runs_only:
        each = subprocess.run([errlog_sim, "run", *scenario, "--vcd", each_vcd, "--vcd-each-access"],
                              stdout=subprocess.DEVNULL)
        if each.returncode != 0:
            sys.exit(f"errlog-sim --vcd-each-access exited {each.returncode}")
        files.append(each_vcd)
    if run.returncode != 0:
        sys.exit(f"errlog-sim exited {run.returncode}: {run.stderr}")
    report = json.loads(run.stdout)

    failures = []
    decoded_uarts = 0
    for uart in report["uarts"]:
        if not uart["present"] or uart["byteCount"] == 0:
            continue
        signal = f"uart{uart['slot']}_tx"
        options, data_bits = decoder_options(uart["lcr"], uart["divisor"])
        expected = [byte & ((1 << data_bits) - 1) for byte in bytes.fromhex(uart["hex"])]
        got = decode(vcd, signal, options)
        decoded_uarts += 1
        if got != expected:
            first = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
            failures.append(f"{signal} ({options}): decoded {len(got)} bytes, the report has {len(expected)}; "
                            f"first difference at byte {first}: {got[first:first + 4]} against {expected[first:first + 4]}")
    if decoded_uarts == 0:
        failures.append("no UART sent anything: nothing was decoded")

    counts = dict(report["ioAccesses"]["byDevice"])
    for device, count in report["mmioAccesses"]["byDevice"].items():
        counts[device] = counts.get(device, 0) + count
    if os.path.getsize(vcd) >= MAX_BYTES:
        failures.append(f"{vcd}: {os.path.getsize(vcd):,} bytes, not below {MAX_BYTES:,}")
    for file in files:
        strobes, unmatched = strobe_accesses(file)
        if unmatched:
            failures.append(f"{file}: runs in the comment with no pulse at their start: {sorted(unmatched)[:4]}")
        if file == each_vcd and "$comment" in open(file).read():
            failures.append(f"{file}: --vcd-each-access has runs")
        for device, count in counts.items():
            signal = "".join(c if c.isalnum() or c == "_" else "_" for c in device) + "_access"
            if strobes.get(signal, 0) != count:
                failures.append(f"{file}: {signal}: {strobes.get(signal, 0)} accesses, the report counts {count}")

    finish(name, failures, f"{decoded_uarts} UART lines decoded, {len(counts)} strobes counted")


main()
