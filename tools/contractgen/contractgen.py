#!/usr/bin/env python3
"""Generates the C++ contract classes from the schema files in contracts/schema/.

Usage:
  contractgen.py --schema DIR --list            print the unit names, one a line
  contractgen.py --schema DIR --out DIR         write <Unit>.h/.cpp, registration.cpp, all_units.h

The format is described in contracts/schema/README.md. Standard library only.
"""
import argparse
import os
import re
import sys

VARIANTS = ("current", "legacy")
SCALARS = {
    # schema type: (FieldKind, C++ member type)
    "Integer": ("Integer", "std::int32_t"),
    "Int64": ("Int64", "std::int64_t"),
    "Double": ("Double", "double"),
    "Currency": ("Currency", "double"),
    "Byte": ("Byte", "std::uint8_t"),
    "DateTime": ("DateTime", "::quorvel::platform::TDateTime"),
    "String": ("String", "std::string"),
    "WideString": ("WideString", "std::string"),
    "Boolean": ("Boolean", "bool"),
    "Variant": ("Variant", "::quorvel::contracts::Variant"),
}
ITEM_SCALARS = {"Integer", "Int64", "Double", "DateTime", "String", "WideString", "Boolean", "Variant"}
CPP_RESERVED = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export extern
false float for friend goto if inline int long mutable namespace new noexcept not not_eq nullptr
operator or or_eq private protected public register reinterpret_cast requires return short signed
sizeof static static_assert static_cast struct switch template this thread_local throw true try
typedef typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq
NULL EOF TRUE FALSE errno stdin stdout stderr major minor makedev assert unix linux BUFSIZ
Info GetClassInfo Assign ClassName Clone
""".split())
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
GUID = re.compile(r"^\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\}$")


class SchemaError(Exception):
    pass


def fail(where, message):
    raise SchemaError("%s:%d: %s" % (where[0], where[1], message))


def cpp_member(name, owner=None):
    """The C++ member for a field; the JSON key keeps the field's own name."""
    return name + "_" if name in CPP_RESERVED or name == owner else name


class Decl:
    """A record or array declaration (one per variant set)."""

    def __init__(self, kind, name, where, variants, strict):
        self.kind = kind  # "record" or "array"
        self.name = name
        self.where = where
        self.variants = variants
        self.strict = strict
        self.base = None  # record: base name or None
        self.fields = []  # record: list of (name, type, where)
        self.item = None  # array: item type name
        self.attrs = []  # list of (name, value)


class Unit:
    def __init__(self, name, where):
        self.name = name
        self.where = where
        self.library = ""
        self.enums = {}  # name -> (values, where)
        self.enum_order = []
        self.decls = {}  # class name -> [Decl]
        self.class_order = []  # class names in order of first declaration
        # list of (variants, names, where); "order" mixes records and arrays when given
        self.registers = {"records": [], "arrays": [], "order": []}
        self.exceptions = []  # (name, base)
        self.proxies = []  # Interface (kind "proxy")
        self.events = []  # Interface (kind "events")


class Program:
    def __init__(self, name, variant, units, where):
        self.name, self.variant, self.units, self.where = name, variant, units, where


# ---------------------------------------------------------------------------------------------
# Parsing


def split_names(text):
    return [n for n in re.split(r"[\s,]+", text.strip()) if n]


def parse_tags(text, where, allow_strict):
    """'[current, strict]' -> (variants, strict)."""
    variants, strict = set(), False
    for word in split_names(text):
        if word in VARIANTS:
            variants.add(word)
        elif word == "strict" and allow_strict:
            strict = True
        else:
            fail(where, "unknown option '%s'" % word)
    return (frozenset(variants) if variants else frozenset(VARIANTS)), strict


HEAD = re.compile(r"^(\w+)\s*(?:\[([^\]]*)\])?\s*(.*)$")


def parse_file(path, units, programs):
    unit = None
    current = None  # the statement that indented lines continue
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, raw in enumerate(lines, 1):
        where = (path, number)
        line = raw.split("#", 1)[0].rstrip()
        if not line.strip():
            continue
        if line[0] in " \t":
            if current is None:
                fail(where, "indented line outside a statement")
            current(line.strip(), where)
            continue
        current = None
        keyword = line.split()[0]
        rest = line[len(keyword):].strip()
        if keyword == "unit":
            if unit is not None:
                fail(where, "second unit statement in one file")
            if not IDENT.match(rest):
                fail(where, "bad unit name '%s'" % rest)
            unit = units.setdefault(rest, Unit(rest, where))
            continue
        if keyword == "program":
            current = parse_program(rest, where, programs)
            continue
        if unit is None:
            fail(where, "'%s' before the unit statement" % keyword)
        if keyword == "library":
            unit.library = rest
        elif keyword == "enum":
            current = parse_enum(unit, rest, where)
        elif keyword == "record":
            current = parse_record(unit, rest, where)
        elif keyword == "array":
            current = parse_array(unit, rest, where)
        elif keyword == "register":
            current = parse_register(unit, rest, where)
        elif keyword == "exception":
            m = re.match(r"^(\w+)\s*(?::\s*(\w+))?$", rest)
            if not m:
                fail(where, "expected 'exception NAME : BASE'")
            unit.exceptions.append((m.group(1), m.group(2) or ""))
        elif keyword == "proxy":
            current = parse_proxy(unit, rest, where)
        elif keyword == "events":
            current = parse_events(unit, rest, where)
        else:
            fail(where, "unknown statement '%s'" % keyword)
    if unit is None and not any(p.where[0] == path for p in programs):
        fail((path, 1), "no unit statement")


def parse_program(rest, where, programs):
    m = re.match(r"^(\w+)\s*(?:\[([^\]]*)\])?\s*:(.*)$", rest)
    if not m:
        fail(where, "expected 'program NAME [variant]: UNIT, UNIT'")
    variants, _ = parse_tags(m.group(2) or "current", where, False)
    if len(variants) != 1:
        fail(where, "a program uses exactly one variant")
    program = Program(m.group(1), next(iter(variants)), split_names(m.group(3)), where)
    if any(p.name == program.name for p in programs):
        fail(where, "program '%s' given twice" % program.name)
    programs.append(program)
    return lambda text, w: program.units.extend(split_names(text))


def parse_enum(unit, rest, where):
    m = re.match(r"^(\w+)\s*(?::(.*))?$", rest)
    if not m:
        fail(where, "expected 'enum NAME: VALUE, VALUE'")
    name = m.group(1)
    if name in unit.enums:
        fail(where, "enumeration '%s' declared twice" % name)
    values = split_names(m.group(2) or "")
    unit.enums[name] = (values, where)
    unit.enum_order.append(name)
    return lambda text, w: values.extend(split_names(text))


def add_decl(unit, decl):
    if decl.name not in unit.decls:
        unit.decls[decl.name] = []
        unit.class_order.append(decl.name)
    others = unit.decls[decl.name]
    for other in others:
        if other.kind != decl.kind:
            fail(decl.where, "'%s' declared as record and as array" % decl.name)
        if other.variants & decl.variants:
            fail(decl.where, "'%s' declared twice for variant %s" % (
                decl.name, ", ".join(sorted(other.variants & decl.variants))))
    others.append(decl)


def parse_record(unit, rest, where):
    m = HEAD.match(rest)
    if not m:
        fail(where, "expected 'record NAME [: BASE]'")
    name, tags, tail = m.group(1), m.group(2) or "", m.group(3).strip()
    variants, strict = parse_tags(tags, where, True)
    decl = Decl("record", name, where, variants, strict)
    if tail:
        b = re.match(r"^:\s*([\w.]+)$", tail)
        if not b:
            fail(where, "expected ': BASE' after the record name")
        decl.base = b.group(1)
        if decl.base == "TROComplexType":
            decl.base = None
    add_decl(unit, decl)

    def field(text, w):
        if text.startswith("@attr"):
            parse_attr(decl, text, w)
            return
        parts = text.split()
        if len(parts) != 2:
            fail(w, "expected 'FieldName Type'")
        if not IDENT.match(parts[0]):
            fail(w, "bad field name '%s'" % parts[0])
        for existing in decl.fields:
            if existing[0].lower() == parts[0].lower():
                fail(w, "field '%s' declared twice in '%s'" % (parts[0], name))
        decl.fields.append((parts[0], parts[1], w))
    return field


def parse_attr(decl, text, where):
    m = re.match(r"^@attr\s+(\w+)\s*=\s*(.*)$", text)
    if not m:
        fail(where, "expected '@attr NAME = VALUE'")
    decl.attrs.append((m.group(1), m.group(2).strip()))


def parse_array(unit, rest, where):
    m = HEAD.match(rest)
    if not m:
        fail(where, "expected 'array NAME of TYPE'")
    name, tags, tail = m.group(1), m.group(2) or "", m.group(3).strip()
    variants, strict = parse_tags(tags, where, True)
    o = re.match(r"^of\s+([\w.]+)$", tail)
    if not o:
        fail(where, "expected 'array NAME of TYPE'")
    decl = Decl("array", name, where, variants, strict)
    decl.item = o.group(1)
    add_decl(unit, decl)

    def attr(text, w):
        if not text.startswith("@attr"):
            fail(w, "only '@attr' lines may follow an array")
        parse_attr(decl, text, w)
    return attr


def parse_register(unit, rest, where):
    m = re.match(r"^(records|arrays|order)\s*(?:\[([^\]]*)\])?\s*:(.*)$", rest)
    if not m:
        fail(where, "expected 'register records: ...', 'register arrays: ...' or 'register order: ...'")
    variants, _ = parse_tags(m.group(2) or "", where, False)
    names = split_names(m.group(3))
    for other in unit.registers[m.group(1)]:
        if other[0] & variants:
            fail(where, "second 'register %s' for variant %s" % (
                m.group(1), ", ".join(sorted(other[0] & variants))))
    unit.registers[m.group(1)].append((variants, names, where))
    return lambda text, w: names.extend(split_names(text))


PARAM_TYPES = {
    # schema type: ParamType of the descriptor
    "Integer": "Integer", "String": "String", "WideString": "WideString", "Double": "Double",
    "DateTime": "DateTime", "Boolean": "Boolean", "Stream": "Stream",
}
OPERATION = re.compile(r"^(\w+)\s*(?:\[([^\]]*)\])?\s*\((.*)\)\s*(?::\s*([\w.]+)(?:\s+as\s+(\w+))?)?$")
# What a proxy sets on its message before each call.
CALL_ATTRIBUTES = {"none": "None", "soap-document": "SoapDocument", "soap-namespace": "SoapNamespace"}


class Interface:
    """A proxy or an event sink with its operations (events) in declaration order."""

    def __init__(self, kind, name, guid, where):
        self.kind = kind
        self.name = name
        self.guid = guid
        self.where = where
        self.proxy_class = ""
        self.base = ""
        self.creator = ""
        self.writer = ""
        self.invoker = ""
        self.call_attributes = "None"
        self.operations = []  # Operation, in file order


class Operation:
    def __init__(self, name, variants, params, result, result_name, where):
        self.name, self.variants, self.params, self.result, self.where = (
            name, variants, params, result, where)
        self.result_name = result_name or "Result"


def operation_lines(iface):
    """Indented lines of an interface: one operation each; an unclosed '(' continues it."""
    pending = []

    def line(text, where):
        if pending:
            pending[0] = (pending[0][0] + " " + text, pending[0][1])
        else:
            pending.append((text, where))
        text, start = pending[0]
        if text.count("(") > text.count(")"):
            return
        pending.clear()
        iface.operations.append(parse_operation(iface, text, start))
    return line


def parse_operation(iface, text, where):
    m = OPERATION.match(text)
    if not m:
        fail(where, "expected 'Operation(Param: Type, out Param: Type): Result'")
    variants, _ = parse_tags(m.group(2) or "", where, False)
    params = []
    body = m.group(3).strip()
    for part in (p.strip() for p in body.split(",")) if body else []:
        p = re.match(r"^(?:(out)\s+)?(\w+)\s*:\s*([\w.]+)$", part)
        if not p:
            fail(where, "bad parameter '%s'" % part)
        if any(existing[0].lower() == p.group(2).lower() for existing in params):
            fail(where, "parameter '%s' given twice" % p.group(2))
        params.append((p.group(2), p.group(3), "Out" if p.group(1) else "In"))
    if iface.kind == "events" and (m.group(4) or any(d == "Out" for _, _, d in params)):
        fail(where, "an event has neither result nor out-parameter")
    return Operation(m.group(1), variants, params, m.group(4), m.group(5), where)


def parse_proxy(unit, rest, where):
    m = re.match(r"^(\w+)\s+(\w+)\s+(\{[^}]*\})\s*(?::\s*(\w+))?\s*(?:creator\s+(\w+))?\s*"
                 r"(?:attributes\s+([\w-]+))?$", rest)
    if not m or not GUID.match(m.group(3)):
        fail(where, "expected 'proxy INTERFACE PROXYCLASS {GUID} [: BASE] [creator CLASS] [attributes KIND]'")
    iface = Interface("proxy", m.group(1), m.group(3), where)
    iface.proxy_class, iface.base, iface.creator = m.group(2), m.group(4) or "", m.group(5) or ""
    if m.group(6):
        if m.group(6) not in CALL_ATTRIBUTES:
            fail(where, "unknown call attributes '%s'" % m.group(6))
        iface.call_attributes = CALL_ATTRIBUTES[m.group(6)]
    unit.proxies.append(iface)
    return operation_lines(iface)


def parse_events(unit, rest, where):
    m = re.match(r"^(\w+)\s+(\{[^}]*\})\s+writer\s+(\w+)\s+invoker\s+(\w+)$", rest)
    if not m or not GUID.match(m.group(2)):
        fail(where, "expected 'events INTERFACE {GUID} writer CLASS invoker CLASS'")
    iface = Interface("events", m.group(1), m.group(2), where)
    iface.writer, iface.invoker = m.group(3), m.group(4)
    unit.events.append(iface)
    return operation_lines(iface)


# ---------------------------------------------------------------------------------------------
# Model after resolution


class Klass:
    """One C++ class (record or array); holds its declaration per variant."""

    def __init__(self, unit, name, decls):
        self.unit = unit
        self.name = name
        self.decls = decls
        self.kind = decls[0].kind
        self.id = None

    def decl(self, variant):
        for d in self.decls:
            if variant in d.variants:
                return d
        return None

    @property
    def cpp(self):
        return "::quorvel::contracts::%s::%s" % (self.unit.name, self.name)

    @property
    def sym(self):
        return "%s__%s" % (self.unit.name, self.name)


class Model:
    def __init__(self, units, programs):
        self.units = units
        self.programs = programs
        self.classes = {}  # (unit, name) -> Klass
        self.by_name = {}  # name -> [Klass]
        self.enums = {}  # (unit, name) -> values
        self.enums_by_name = {}

    def resolve(self, unit, name, where):
        """A type name -> ('scalar', kind, cpp) | ('enum', unit, name) | ('class', Klass)."""
        if name in SCALARS:
            return ("scalar",) + SCALARS[name]
        if "." in name:
            uname, cname = name.split(".", 1)
            if (uname, cname) in self.classes:
                return ("class", self.classes[(uname, cname)])
            if (uname, cname) in self.enums:
                return ("enum", uname, cname)
            fail(where, "unknown type '%s'" % name)
        if (unit.name, name) in self.classes:
            return ("class", self.classes[(unit.name, name)])
        if (unit.name, name) in self.enums:
            return ("enum", unit.name, name)
        found = [("class", k) for k in self.by_name.get(name, [])]
        found += [("enum", u, name) for u in self.enums_by_name.get(name, [])]
        if len(found) == 1:
            return found[0]
        if not found:
            fail(where, "unknown type '%s'" % name)
        fail(where, "type '%s' exists in several units; qualify it as Unit.%s" % (name, name))


def build_model(units, programs):
    model = Model(units, programs)
    next_id = 0
    for uname in sorted(units):
        unit = units[uname]
        for ename in unit.enum_order:
            values, where = unit.enums[ename]
            prefix = ename + "_"
            values[:] = [v[len(prefix):] if v.startswith(prefix) else v for v in values]
            if not values:
                fail(where, "enumeration '%s' has no value" % ename)
            if len(set(values)) != len(values):
                fail(where, "enumeration '%s' repeats a value" % ename)
            model.enums[(uname, ename)] = values
            model.enums_by_name.setdefault(ename, []).append(uname)
        for cname in unit.class_order:
            klass = Klass(unit, cname, unit.decls[cname])
            klass.id = next_id
            next_id += 1
            model.classes[(uname, cname)] = klass
            model.by_name.setdefault(cname, []).append(klass)
            for v in VARIANTS:
                if klass.decl(v) is None:
                    fail(unit.decls[cname][0].where, "'%s' has no declaration for variant %s" % (cname, v))
            if (uname, cname) in model.enums:
                fail(unit.decls[cname][0].where, "'%s' is both a class and an enumeration" % cname)
    for klass in model.classes.values():
        for d in klass.decls:
            if d.kind == "record":
                d.base_class = None
                if d.base:
                    r = model.resolve(klass.unit, d.base, d.where)
                    if r[0] != "class" or r[1].kind != "record":
                        fail(d.where, "base '%s' is not a record class" % d.base)
                    d.base_class = r[1]
                d.rfields = []
                for fname, ftype, where in d.fields:
                    d.rfields.append((fname, model.resolve(klass.unit, ftype, where), where))
            else:
                r = model.resolve(klass.unit, d.item, d.where)
                if r[0] == "scalar" and d.item not in ITEM_SCALARS:
                    fail(d.where, "arrays of %s do not exist" % d.item)
                if r[0] == "class" and r[1].kind != "record":
                    fail(d.where, "arrays of arrays do not exist")
                d.ritem = r
        if klass.kind == "record":
            bases = {(d.base_class.sym if d.base_class else None) for d in klass.decls}
            if len(bases) != 1:
                fail(klass.decls[0].where, "'%s' has another base in another variant" % klass.name)
            # One C++ member per field name across variants, with one type.
            members = {}
            for d in klass.decls:
                for fname, r, where in d.rfields:
                    prev = members.get(fname)
                    if prev is not None and cpp_type(prev) != cpp_type(r):
                        fail(where, "field '%s' has another type in another variant" % fname)
                    members[fname] = r
            if klass.decls[0].kind == "array" and len(klass.decls) > 1:
                pass
    for klass in model.classes.values():
        if klass.kind == "record":
            seen, k = set(), klass
            while k is not None:
                if k.sym in seen:
                    fail(klass.decls[0].where, "'%s' derives from itself" % klass.name)
                seen.add(k.sym)
                k = k.decl("current").base_class
        elif len(klass.decls) > 1:
            items = {cpp_type(d.ritem) for d in klass.decls}
            if len(items) != 1:
                fail(klass.decls[0].where, "array '%s' has another item type in another variant" % klass.name)
    for unit in units.values():
        check_registers(model, unit)
        for iface in unit.proxies + unit.events:
            resolve_interface(model, unit, iface)
    for program in programs:
        for uname in program.units:
            if not IDENT.match(uname):
                fail(program.where, "bad unit name '%s'" % uname)
    return model


def resolve_param_type(model, unit, type_name, where):
    """-> (ParamType, class or None)."""
    if type_name in PARAM_TYPES:
        return PARAM_TYPES[type_name], None
    r = model.resolve(unit, type_name, where)
    if r[0] != "class":
        fail(where, "'%s' cannot travel as a parameter" % type_name)
    return ("Record" if r[1].kind == "record" else "Array"), r[1]


def resolve_interface(model, unit, iface):
    for op in iface.operations:
        op.rparams = [(n, t) + resolve_param_type(model, unit, t, op.where) + (d,) for n, t, d in op.params]
        op.rresult = None
        if op.result:
            op.rresult = (op.result_name, op.result) + resolve_param_type(model, unit, op.result, op.where) + ("Out",)
    for v in VARIANTS:
        seen = set()
        for op in iface.operations:
            if v in op.variants:
                if op.name in seen:
                    fail(op.where, "'%s' declared twice in %s for variant %s" % (op.name, iface.name, v))
                seen.add(op.name)


def check_registers(model, unit):
    for group, kind in (("records", "record"), ("arrays", "array")):
        entries = unit.registers[group]
        for v in VARIANTS:
            serving = [e for e in entries if v in e[0]]
            wanted = [n for n in unit.class_order if model.classes[(unit.name, n)].kind == kind]
            if not serving:
                if wanted:
                    fail(unit.where, "unit '%s' has no 'register %s' for variant %s" % (unit.name, group, v))
                continue
            _, names, where = serving[0]
            if len(set(names)) != len(names):
                dup = sorted({n for n in names if names.count(n) > 1})
                fail(where, "registered twice: %s" % ", ".join(dup))
            for n in names:
                k = model.classes.get((unit.name, n))
                if k is None or k.kind != kind:
                    fail(where, "'%s' is not a %s class of unit %s" % (n, kind, unit.name))
            missing = [n for n in wanted if n not in names]
            if missing:
                fail(where, "not registered: %s" % ", ".join(missing))
    for variants, names, where in unit.registers["order"]:
        for v in sorted(variants):
            listed = []
            for group in ("records", "arrays"):
                listed += next((e[1] for e in unit.registers[group] if v in e[0]), [])
            if sorted(names) != sorted(listed):
                fail(where, "'register order' must name the records and arrays registered, each once")


def registration_order(unit, v):
    """The classes in the order the unit registers them for variant v."""
    explicit = [e[1] for e in unit.registers["order"] if v in e[0]]
    if explicit:
        return explicit[0]
    names = []
    for group in ("records", "arrays"):
        names += next((e[1] for e in unit.registers[group] if v in e[0]), [])
    return names


def cpp_type(r):
    if r[0] == "scalar":
        return r[2]
    if r[0] == "enum":
        return "::quorvel::contracts::%s::%s" % (r[1], r[2])
    return "::quorvel::contracts::Nested<%s>" % r[1].cpp


def field_kind(r):
    if r[0] == "scalar":
        return r[1]
    if r[0] == "enum":
        return "Enum"
    return "Record" if r[1].kind == "record" else "Array"


# ---------------------------------------------------------------------------------------------
# Field orders


def levels(klass, variant):
    """Class levels from the root to the class itself."""
    chain, k = [], klass
    while k is not None:
        chain.append(k)
        k = k.decl(variant).base_class
    return list(reversed(chain))


def published(klass, variant):
    """[(level Klass, field name, resolved type)] in published order."""
    out = []
    for level in levels(klass, variant):
        for fname, r, _ in level.decl(variant).rfields:
            for i, (_, existing, _) in enumerate(out):
                if existing.lower() == fname.lower():
                    out[i] = (level, fname, r)
                    break
            else:
                out.append((level, fname, r))
    return out


def alphabetical(entries):
    return sorted(range(len(entries)), key=lambda i: entries[i][1].upper())


# ---------------------------------------------------------------------------------------------
# Output


def info_sym(klass):
    return "::quorvel::contracts::%s::kInfo_%s" % (klass.unit.name, klass.name)


def c_str(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def enum_sym(unit_name, name):
    return "%s__%s__enum" % (unit_name, name)


def gen_header(model, unit):
    out = []
    w = out.append
    w("// Generated by tools/contractgen from contracts/schema; do not edit.")
    w("#pragma once")
    w('#include "contracts/runtime/contract_types.h"')
    base_units = set()
    other_units = set()
    for cname in unit.class_order:
        k = model.classes[(unit.name, cname)]
        for d in k.decls:
            if d.kind == "record":
                if d.base_class and d.base_class.unit is not unit:
                    base_units.add(d.base_class.unit.name)
                for _, r, _ in d.rfields:
                    if r[0] == "class" and r[1].unit is not unit:
                        other_units.add(r[1].unit.name)
                    if r[0] == "enum" and r[1] != unit.name:
                        base_units.add(r[1])
            else:
                if d.ritem[0] == "class" and d.ritem[1].unit is not unit:
                    other_units.add(d.ritem[1].unit.name)
                if d.ritem[0] == "enum" and d.ritem[1] != unit.name:
                    base_units.add(d.ritem[1])
    for u in sorted(base_units):
        w('#include "contracts/generated/%s.h"' % u)
    for u in sorted(other_units - base_units):
        w("namespace quorvel::contracts::%s {" % u)
        for cname in model.units[u].class_order:
            w("struct %s;" % cname)
            w("extern const ::quorvel::contracts::ClassInfo kInfo_%s;" % cname)
        w("}")
    w("")
    w("namespace quorvel::contracts::%s {" % unit.name)
    w("")
    w("extern const ::quorvel::contracts::UnitInfo kUnit;")
    for ename in unit.enum_order:
        values = model.enums[(unit.name, ename)]
        w("enum class %s : std::int32_t { %s };" % (ename, ", ".join(cpp_member(v) for v in values)))
        w("extern const ::quorvel::contracts::EnumInfo %s;" % ("kEnum_" + ename))
    for cname in unit.class_order:
        w("struct %s;" % cname)
        w("extern const ::quorvel::contracts::ClassInfo kInfo_%s;" % cname)
    w("")
    # Arrays first: their wrappers only need the item type declared.
    for cname in unit.class_order:
        k = model.classes[(unit.name, cname)]
        if k.kind != "array":
            continue
        d = k.decls[0]
        r = d.ritem
        if r[0] == "class":
            base = "::quorvel::contracts::RecordArray<%s>" % r[1].cpp
        else:
            base = "::quorvel::contracts::ScalarArray<%s>" % cpp_type(r)
        w("struct %s : %s {" % (cname, base))
        w("  QV_CONTRACT_CLASS(%s)" % cname)
        w("};")
    w("")
    done = set()

    def emit(k):
        if k.sym in done:
            return
        base = k.decl("current").base_class
        if base is not None and base.unit is unit:
            emit(base)
        done.add(k.sym)
        parent = base.cpp if base else "::quorvel::contracts::RecordBase"
        w("struct %s : %s {" % (k.name, parent))
        w("  QV_CONTRACT_CLASS(%s)" % k.name)
        members = []
        for d in k.decls:
            for fname, r, _ in d.rfields:
                if fname not in [m[0] for m in members]:
                    members.append((fname, r))
        for fname, r in members:
            w("  %s %s{};" % (cpp_type(r), cpp_member(fname, k.name)))
        for fname, r in members:
            if r[0] == "class":
                w("  %s& Get%s() { return %s.Get(); }" % (r[1].cpp, fname, cpp_member(fname, k.name)))
        w("};")

    for cname in unit.class_order:
        k = model.classes[(unit.name, cname)]
        if k.kind == "record":
            emit(k)
    w("")
    w("}  // namespace quorvel::contracts::%s" % unit.name)
    for u in sorted(other_units - base_units):
        w('#include "contracts/generated/%s.h"' % u)
    w("")
    return "\n".join(out)


def field_row(model, level, fname, r):
    kind = field_kind(r)
    cls = "&%s" % info_sym(r[1]) if r[0] == "class" else "nullptr"
    enum = "&::quorvel::contracts::%s::kEnum_%s" % (r[1], r[2]) if r[0] == "enum" else "nullptr"
    data = "true" if "DATA" in fname.upper() else "false"
    return '{%s, FK::%s, %s, QV_OFFSET(%s, %s), %s, %s}' % (
        c_str(fname), kind, data, level.cpp, cpp_member(fname, level.name), cls, enum)


def gen_source(model, unit):
    out = []
    w = out.append
    w("// Generated by tools/contractgen from contracts/schema; do not edit.")
    w('#include "contracts/generated/%s.h"' % unit.name)
    w("")
    w("#include <cstddef>")
    w("")
    foreign = {}
    for iface in unit.proxies + unit.events:
        for op in iface.operations:
            for p in op.rparams + ([op.rresult] if op.rresult else []):
                if p[3] is not None and p[3].unit is not unit:
                    foreign[p[3].sym] = p[3]
    for k in sorted(foreign.values(), key=lambda k: k.sym):
        w("namespace quorvel::contracts::%s { extern const ::quorvel::contracts::ClassInfo kInfo_%s; }" % (
            k.unit.name, k.name))
    w('#pragma GCC diagnostic ignored "-Winvalid-offsetof"')
    w("#define QV_OFFSET(T, m) static_cast<std::uint32_t>(offsetof(T, m))")
    w("")
    w("namespace quorvel::contracts::%s {" % unit.name)
    w("namespace {")
    w("using FK = ::quorvel::contracts::FieldKind;")
    w("using ::quorvel::contracts::ClassInfo;")
    w("using ::quorvel::contracts::FieldInfo;")
    w("}  // namespace")
    w("")
    for ename in unit.enum_order:
        values = model.enums[(unit.name, ename)]
        w("static const char* const kEnumNames_%s[] = {%s};" % (
            ename, ", ".join(c_str(ename + "_" + v) for v in values)))
        w("constinit const ::quorvel::contracts::EnumInfo kEnum_%s{%s, kEnumNames_%s, %d};" % (
            ename, c_str(ename), ename, len(values)))
    w("")
    infos = []
    for cname in unit.class_order:
        k = model.classes[(unit.name, cname)]
        infos.append(k)
        if k.kind == "record":
            tables = {}  # (kind, rows) -> symbol

            def table(prefix, rows, vi):
                if not rows:
                    return "nullptr"
                key = ("alpha" if prefix == "Alpha" else "fields", rows)
                if key not in tables:
                    sym = "k%s%d_%s" % (prefix, vi, cname)
                    tables[key] = sym
                    if prefix == "Alpha":
                        w("static const std::uint16_t %s[] = {%s};" % (sym, ", ".join(map(str, rows))))
                    else:
                        w("static const FieldInfo %s[] = {" % sym)
                        for row in rows:
                            w("    %s," % row)
                        w("};")
                return tables[key]

            syms = []
            for vi, v in enumerate(VARIANTS):
                d = k.decl(v)
                decl_rows = tuple(field_row(model, k, f, r) for f, r, _ in d.rfields)
                pub = published(k, v)
                pub_rows = tuple(field_row(model, lvl, f, r) for lvl, f, r in pub)
                alpha = tuple(alphabetical(pub))
                syms.append(((table("Decl", decl_rows, vi), len(decl_rows)),
                             (table("Pub", pub_rows, vi), len(pub_rows)),
                             (table("Alpha", alpha, vi), len(alpha))))
            k.order_syms = syms
        else:
            k.order_syms = None
        if any(d.attrs for d in k.decls):
            w("static const ::quorvel::contracts::ClassAttribute kAttrs_%s[] = {%s};" % (
                cname, ", ".join("{%s, %s}" % (c_str(a), c_str(b)) for a, b in k.decls[0].attrs)))
    w("")
    for k in infos:
        d = k.decls[0]
        base = "nullptr"
        if k.kind == "record" and d.base_class:
            base = "&%s" % info_sym(d.base_class)
        attrs = ("kAttrs_%s, %d" % (k.name, len(d.attrs))) if d.attrs else "nullptr, 0"
        if k.kind == "record":
            orders = ", ".join(
                "{{%s, %d}, {%s, %d}, %s}" % (s[0][0], s[0][1], s[1][0], s[1][1], s[2][0])
                for s in k.order_syms)
            item = "FK::Record, nullptr, nullptr"
        else:
            orders = "{}, {}"
            r = d.ritem
            item = "FK::%s, %s, %s" % (
                field_kind(r),
                "&%s" % info_sym(r[1]) if r[0] == "class" else "nullptr",
                "&::quorvel::contracts::%s::kEnum_%s" % (r[1], r[2]) if r[0] == "enum" else "nullptr")
        w("constinit const ClassInfo kInfo_%s{%s, %s, %d, ::quorvel::contracts::ClassKind::%s, %s, "
          "&::quorvel::contracts::MakeObject<%s>, {%s}, %s, %s, %s};" % (
              k.name, c_str(k.name), c_str(unit.name), k.id,
              "Record" if k.kind == "record" else "Array", base, k.name, orders, item,
              "true" if d.strict else "false", attrs))
        w("const ClassInfo& %s::Info() { return kInfo_%s; }" % (k.name, k.name))
    w("")
    # Unit registration data.
    for group in ("records", "arrays"):
        for vi, v in enumerate(VARIANTS):
            serving = [e for e in unit.registers[group] if v in e[0]]
            names = serving[0][1] if serving else []
            w("static const ClassInfo* const kReg_%s%d[] = {%s};" % (
                group, vi, ", ".join("&kInfo_%s" % n for n in names) or "nullptr"))
            unit.__dict__.setdefault("reg_counts", {})[(group, vi)] = len(names)
    for vi, v in enumerate(VARIANTS):
        names = registration_order(unit, v)
        w("static const ClassInfo* const kReg_order%d[] = {%s};" % (
            vi, ", ".join("&kInfo_%s" % n for n in names) or "nullptr"))
        unit.reg_counts[("order", vi)] = len(names)
    w("static const ClassInfo* const kAll[] = {%s};" % (
        ", ".join("&kInfo_%s" % k.name for k in infos) or "nullptr"))
    w("static const ::quorvel::contracts::EnumInfo* const kEnums[] = {%s};" % (
        ", ".join("&kEnum_%s" % e for e in unit.enum_order) or "nullptr"))
    w("static const ::quorvel::contracts::ExceptionDecl kExceptions[] = {%s};" % (
        ", ".join("{%s, %s}" % (c_str(a), c_str(b)) for a, b in unit.exceptions) or "{nullptr, nullptr}"))
    gen_interfaces(w, unit)
    rc = unit.reg_counts
    w("constinit const ::quorvel::contracts::UnitInfo kUnit{%s, %s, {{kReg_records0, %d}, {kReg_records1, %d}}, "
      "{{kReg_arrays0, %d}, {kReg_arrays1, %d}}, {{kReg_order0, %d}, {kReg_order1, %d}}, {kAll, %d}, "
      "{kEnums, %d}, {kExceptions, %d}, {kProxies, %d}, {kSinks, %d}};" % (
          c_str(unit.name), c_str(unit.library), rc[("records", 0)], rc[("records", 1)],
          rc[("arrays", 0)], rc[("arrays", 1)], rc[("order", 0)], rc[("order", 1)], len(infos), len(unit.enum_order),
          len(unit.exceptions), len(unit.proxies), len(unit.events)))
    w("")
    w("}  // namespace quorvel::contracts::%s" % unit.name)
    w("")
    return "\n".join(out)


def param_row(p):
    name, type_name, kind, klass, direction = p
    return "{%s, PT::%s, PD::%s, %s, %s}" % (
        c_str(name), kind, direction, c_str(type_name), "&%s" % info_sym(klass) if klass else "nullptr")


def gen_interfaces(w, unit):
    """Operation tables of the proxies and event sinks, one list per variant."""
    w("namespace {")
    w("using PT = ::quorvel::contracts::ParamType;")
    w("using PD = ::quorvel::contracts::ParamDirection;")
    w("using ::quorvel::contracts::OperationDecl;")
    w("}  // namespace")
    param_tables = {}

    def params_sym(op):
        if not op.rparams:
            return "{nullptr, 0}"
        key = tuple(op.rparams)
        if key not in param_tables:
            sym = "kParams%d" % len(param_tables)
            param_tables[key] = sym
            w("static const ::quorvel::contracts::ParamDecl %s[] = {%s};" % (
                sym, ", ".join(param_row(p) for p in op.rparams)))
        return "{%s, %d}" % (param_tables[key], len(op.rparams))

    def op_lists(prefix, i, iface):
        syms = []
        for vi, v in enumerate(VARIANTS):
            ops = [op for op in iface.operations if v in op.variants]
            rows = []
            for op in ops:
                result = param_row(op.rresult) if op.rresult else "{}"
                rows.append("{%s, %s, %s, %s}" % (
                    c_str(op.name), params_sym(op), "true" if op.rresult else "false", result))
            sym = "k%sOps%d_%d" % (prefix, i, vi)
            if rows:
                w("static const OperationDecl %s[] = {" % sym)
                for row in rows:
                    w("    %s," % row)
                w("};")
                syms.append("{%s, %d}" % (sym, len(rows)))
            else:
                syms.append("{nullptr, 0}")
        return syms

    proxies = []
    for i, p in enumerate(unit.proxies):
        ops = op_lists("Proxy", i, p)
        proxies.append("{%s, %s, %s, %s, {%s}, ::quorvel::contracts::CallAttributes::%s, %s}" % (
            c_str(p.name), c_str(p.proxy_class), c_str(p.guid), c_str(p.base), ", ".join(ops), p.call_attributes,
            c_str(p.creator)))
    w("static const ::quorvel::contracts::ProxyDecl kProxies[] = {%s};" % (", ".join(proxies) or "{}"))
    sinks = []
    for i, e in enumerate(unit.events):
        ops = op_lists("Sink", i, e)
        sinks.append("{%s, %s, %s, %s, {%s}}" % (
            c_str(e.name), c_str(e.guid), c_str(e.writer), c_str(e.invoker), ", ".join(ops)))
    w("static const ::quorvel::contracts::EventSinkDecl kSinks[] = {%s};" % (", ".join(sinks) or "{}"))


def gen_registration(model):
    out = []
    w = out.append
    w("// Generated by tools/contractgen from contracts/schema; do not edit.")
    w('#include "contracts/runtime/registration.h"')
    w('#include "contracts/generated/all_units.h"')
    w("")
    w("namespace quorvel::contracts {")
    w("namespace {")
    units = sorted(model.units)
    w("const UnitInfo* const kUnits[] = {%s};" % (
        ", ".join("&%s::kUnit" % u for u in units) or "nullptr"))
    for i, p in enumerate(model.programs):
        present = [u for u in p.units if u in model.units]
        w("const UnitInfo* const kProgramUnits%d[] = {%s};" % (
            i, ", ".join("&%s::kUnit" % u for u in present) or "nullptr"))
    w("const ProgramDecl kPrograms[] = {%s};" % (
        ", ".join("{%s, ContractVariant::%s, {kProgramUnits%d, %d}}" % (
            c_str(p.name), p.variant.capitalize(), i, len([u for u in p.units if u in model.units]))
            for i, p in enumerate(model.programs)) or "{nullptr, ContractVariant::Current, {nullptr, 0}}"))
    w("}  // namespace")
    w("")
    w("std::span<const UnitInfo* const> AllUnits() { return {kUnits, %d}; }" % len(units))
    w("std::span<const ProgramDecl> AllPrograms() { return {kPrograms, %d}; }" % len(model.programs))
    w("")
    w("}  // namespace quorvel::contracts")
    w("")
    return "\n".join(out)


def gen_all(model):
    lines = ["// Generated by tools/contractgen from contracts/schema; do not edit.", "#pragma once"]
    lines += ['#include "contracts/generated/%s.h"' % u for u in sorted(model.units)]
    return "\n".join(lines) + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def load(schema_dir):
    units, programs = {}, []
    files = sorted(f for f in os.listdir(schema_dir) if f.endswith(".contract"))
    for name in files:
        parse_file(os.path.join(schema_dir, name), units, programs)
    return build_model(units, programs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--schema", required=True, action="append")
    parser.add_argument("--out")
    parser.add_argument("--list", action="store_true")
    # Checks each --schema folder on its own in one run (the generator's tests use it): one line
    # per folder, "<folder>\tok <units>" or "<folder>\terror <message>".
    parser.add_argument("--each", action="store_true")
    args = parser.parse_args()
    if args.each:
        for folder in args.schema:
            try:
                units = " ".join(sorted(load(folder).units))
                print("%s\tok %s" % (folder, units))
            except SchemaError as e:
                print("%s\terror contractgen: %s" % (folder, e))
        return 0
    if len(args.schema) != 1:
        parser.error("one --schema folder, unless --each")
    try:
        model = load(args.schema[0])
    except SchemaError as e:
        print("contractgen: %s" % e, file=sys.stderr)
        return 1
    if args.list:
        for u in sorted(model.units):
            print(u)
        return 0
    if not args.out:
        parser.error("--out is required")
    os.makedirs(args.out, exist_ok=True)
    for uname in sorted(model.units):
        unit = model.units[uname]
        write_if_changed(os.path.join(args.out, uname + ".h"), gen_header(model, unit))
        write_if_changed(os.path.join(args.out, uname + ".cpp"), gen_source(model, unit))
    write_if_changed(os.path.join(args.out, "registration.cpp"), gen_registration(model))
    write_if_changed(os.path.join(args.out, "all_units.h"), gen_all(model))
    return 0


if __name__ == "__main__":
    sys.exit(main())
