#!/usr/bin/env python3
"""Compares the shell's own WebView2 declarations with the recorded interface facts: the
same interfaces, each with the recorded base and IID, and its own methods named and ordered
as the facts' slots, from the first slot after its base's up to the last one declared. A
declared base is declared in full, or the slots of what extends it would shift.

    check_interfaces.py <webview2_interfaces.txt> <webview2_api.h>
"""
import re
import sys


IUNKNOWN_SLOTS = ["QueryInterface", "AddRef", "Release"]


def read_facts(path):
    """Each interface's IID, base, own methods and all its slots' names (its base's first)."""
    facts = {}
    current = None
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.split("#", 1)[0].rstrip()
        if not line:
            continue
        words = line.split()
        if words[0] == "interface" and len(words) == 4:
            current, iid, base = words[1:]
            if base != "IUnknown" and base not in facts:
                sys.exit(f"{path}:{number}: {current} extends {base}, not recorded before it")
            inherited = IUNKNOWN_SLOTS if base == "IUnknown" else facts[base]["slots"]
            facts[current] = {"iid": iid.lower(), "base": base, "methods": [],
                              "slots": list(inherited)}
        elif current and len(words) == 2 and words[0].isdigit():
            slot = int(words[0])
            expected = len(facts[current]["slots"])
            if slot != expected:
                sys.exit(f"{path}:{number}: slot {slot} where {expected} belongs")
            facts[current]["methods"].append(words[1])
            facts[current]["slots"].append(words[1])
        else:
            sys.exit(f"{path}:{number}: not a fact: {line}")
    return facts


def first_own_slot(fact):
    return len(fact["slots"]) - len(fact["methods"])


def iid_text(numbers):
    values = [int(n, 16) for n in numbers]
    head = f"{values[0]:08x}-{values[1]:04x}-{values[2]:04x}"
    tail = "".join(f"{v:02x}" for v in values[3:])
    return f"{head}-{tail[:4]}-{tail[4:]}"


def read_header(path):
    text = re.sub(r"//[^\n]*", "", open(path, encoding="utf-8").read())
    declared = {}
    for match in re.finditer(r"struct\s+(\w+)\s*:\s*public\s+(\w+)\s*\{(.*?)\};", text, re.S):
        name, base, body = match.groups()
        methods = re.findall(r"virtual\s+HRESULT\s+STDMETHODCALLTYPE\s+(\w+)\s*\(", body)
        others = re.sub(r"virtual\s+HRESULT\s+STDMETHODCALLTYPE\s+\w+\s*\([^;]*\)\s*=\s*0\s*;",
                        "", body, flags=re.S)
        declared[name] = {"base": base, "methods": methods, "stray": others.strip()}
    for match in re.finditer(r"__CRT_UUID_DECL\(\s*(\w+)\s*,([^)]*)\)", text):
        name = match.group(1)
        numbers = [n.strip() for n in match.group(2).split(",")]
        if name in declared and len(numbers) == 11:
            declared[name]["iid"] = iid_text(numbers)
    return declared


def compare(facts, declared):
    problems = []
    for name in sorted(set(facts) - set(declared)):
        problems.append(f"{name}: in the facts, not declared")
    for name in sorted(set(declared) - set(facts)):
        problems.append(f"{name}: declared, not in the facts")
    for name in sorted(set(facts) & set(declared)):
        fact, decl = facts[name], declared[name]
        if decl["base"] != fact["base"]:
            problems.append(f"{name}: base {decl['base']}, the facts say {fact['base']}")
        if decl.get("iid") != fact["iid"]:
            problems.append(f"{name}: IID {decl.get('iid')}, the facts say {fact['iid']}")
        if decl["stray"]:
            problems.append(f"{name}: holds more than its methods: {decl['stray'][:60]}")
        for slot, method in enumerate(decl["methods"], first_own_slot(fact)):
            published = fact["slots"][slot] if slot < len(fact["slots"]) else None
            if method != published:
                problems.append(f"{name}: slot {slot} declared {method}, the facts say {published}")
        base = decl["base"]
        if base in declared and base in facts:
            missing = facts[base]["methods"][len(declared[base]["methods"]):]
            if missing:
                problems.append(f"{base}: {name} extends it, but it is declared without "
                                f"{', '.join(missing)}")
    return problems


def main():
    facts = read_facts(sys.argv[1])
    declared = read_header(sys.argv[2])
    problems = compare(facts, declared)
    for problem in problems:
        print(problem)
    print(f"{len(facts)} interfaces in the facts, {len(declared)} declared, "
          f"{sum(len(d['methods']) for d in declared.values())} slots checked, "
          f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
