#!/usr/bin/env python3
# The crypto library's core stays inside it: code outside src/crypto (and its tests outside
# tests/crypto) includes only the programming interface (crypto/api/*) and the two wiping
# headers (crypto/core/mem.h, crypto/core/secure_buffer.h). nim4's P-256 backend is the one
# exception: it drives the curve code directly. Prints each other include and fails when there
# is one. Usage: include_rule.py <source root>
import os
import re
import sys

root = sys.argv[1]
allowed = re.compile(r'crypto/(?:api/[\w.]+|core/mem\.h|core/secure_buffer\.h)$')
exempt = {os.path.join('src', 'sdk', 'nim4', 'internal', 'p256_ec.cpp')}
include = re.compile(r'^\s*#\s*include\s*[<"](crypto/[^">]+)[">]', re.M)
hits = []
for top, inside in (('src', 'crypto'), ('tests', 'crypto')):
    base = os.path.join(root, top)
    for dp, dn, fn in os.walk(base):
        rel = os.path.relpath(dp, base)
        if rel == inside or rel.startswith(inside + os.sep):
            continue
        for f in fn:
            if not f.endswith(('.cpp', '.h', '.hpp', '.cc')):
                continue
            p = os.path.join(dp, f)
            r = os.path.relpath(p, root)
            if r in exempt:
                continue
            s = open(p, encoding='utf-8', errors='replace').read()
            for m in include.finditer(s):
                if not allowed.match(m.group(1)):
                    line = s.count('\n', 0, m.start()) + 1
                    hits.append(f'{r}:{line}: {m.group(1)}')
for h in hits:
    print(h)
sys.exit(1 if hits else 0)
