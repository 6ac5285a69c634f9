#!/usr/bin/env python3
"""errlog-sim's waveform read back by a real logic-analyzer decoder.

    check-vcd-uart.py ERRLOG_SIM WORK_DIR [SCENARIO.json]

Runs the scenario (the built-in default without one) with --json and --vcd,
then, for every UART that sent bytes, decodes its line with sigrok-cli's UART
decoder at the baud rate, word length, parity and stop bits the report gives
(the driver programs them before the first byte) and requires exactly the
bytes the report lists, with no parity or framing complaint. It also counts
the rising edges of each device's access strobe against the report's access
counts.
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


def rising_edges(vcd):
    ids, counts, level = {}, {}, {}
    with open(vcd) as file:
        for line in file:
            parts = line.split()
            if parts[:1] == ["$var"]:
                ids[parts[3]] = parts[4]
            elif line[:1] in "01" and line[1:].strip() in ids:
                name = ids[line[1:].strip()]
                if line[0] == "1" and level.get(name) == "0":
                    counts[name] = counts.get(name, 0) + 1
                level[name] = line[0]
    return counts


def main():
    errlog_sim, work_dir, scenario, name = arguments()
    vcd = os.path.join(work_dir, name + ".vcd")
    run = subprocess.run([errlog_sim, "run", *scenario, "--json", "--vcd", vcd], capture_output=True, text=True)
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

    edges = rising_edges(vcd)
    counts = dict(report["ioAccesses"]["byDevice"])
    for device, count in report["mmioAccesses"]["byDevice"].items():
        counts[device] = counts.get(device, 0) + count
    for device, count in counts.items():
        signal = "".join(c if c.isalnum() or c == "_" else "_" for c in device) + "_access"
        if edges.get(signal, 0) != count:
            failures.append(f"{signal}: {edges.get(signal, 0)} pulses, the report counts {count} accesses")

    finish(name, failures, f"{decoded_uarts} UART lines decoded, {len(counts)} strobes counted")


main()
