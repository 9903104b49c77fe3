#!/usr/bin/env python3
# Checks the coroutine rules of src/async/coro.h over src/, tests/ and bench/. Prints each site
# that breaks one and fails when there is one. Usage: co_await_form.py <source root>
#
# 1. No brace-initialised temporary and no lambda inside the operand of a co_await: g++ 12.2
#    destroys such a temporary twice, whatever its form (`f(x, {})`, `f(x, {a, b})`,
#    `f(x, Type{a})`, `f(x, [&] {...})`). Any `{` in the operand is one of these.
# 2. A lambda that captures and is itself a coroutine (in src/) keeps its captures in the
#    closure, not in the coroutine's frame: the frame only points at the closure. Such a lambda
#    takes its inputs as parameters by value instead, or a comment on it (in the three lines above
#    it) says why its closure outlives the frame, naming the "closure".
# 3. A header of src/ that declares a coroutine taking a reference says "await at once; do not
#    spawn": the referenced object has to outlive the coroutine, which a spawned one may not.
import os
import re
import sys

root = sys.argv[1]


def blank(m):
    return re.sub(r'[^\n]', ' ', m.group(0))


def strip(s):
    """Comments, string and character literals blanked out, line breaks kept."""
    s = re.sub(r'R"([^(\s]*)\((?:.|\n)*?\)\1"', blank, s)
    s = re.sub(r'//[^\n]*|/\*(?:.|\n)*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])+\'', blank, s)
    return s


def matching(s, i, open_c, close_c):
    """Index just past the bracket closing the one opened at s[i]."""
    depth = 0
    for j in range(i, len(s)):
        if s[j] == open_c:
            depth += 1
        elif s[j] == close_c:
            depth -= 1
            if depth == 0:
                return j + 1
    return len(s)


def line_of(s, i):
    return s.count('\n', 0, i) + 1


lambda_head = re.compile(
    r'\[([^\[\]]*)\]\s*(?:\((?P<params>[^()]*(?:\([^()]*\)[^()]*)*)\))?\s*(?:mutable\s*)?'
    r'(?:noexcept\s*)?(?:->\s*(?P<ret>[^{;]+))?\{')
coroutine_keyword = re.compile(r'\bco_(?:await|return|yield)\b')
# A declaration that returns an awaitable and takes a reference.
awaitable_decl = re.compile(
    r'\b(?:Awaitable|awaitable|Future)\s*<[^;{}]*?>\s+(?:[\w:]+::)?(\w+)\s*\(([^;{}]*?)\)\s*'
    r'(?:const\s*)?(?:noexcept\s*)?[;{]')
spawn_note = 'await at once; do not spawn'

hits = []
for d in ('src', 'tests', 'bench'):
    for dp, dn, fn in os.walk(os.path.join(root, d)):
        dn.sort()
        for f in sorted(fn):
            if not f.endswith(('.cpp', '.h')):
                continue
            p = os.path.join(dp, f)
            rel = os.path.relpath(p, root)
            text = open(p, encoding='utf-8', errors='replace').read()
            s = strip(text)

            for m in re.finditer(r'\bco_await\b', s):
                # The operand: up to a ';' or a closing bracket at depth 0.
                i = m.end()
                depth = 0
                j = i
                while j < len(s):
                    c = s[j]
                    if c in '([{':
                        depth += 1
                    elif c in ')]}':
                        if depth == 0:
                            break
                        depth -= 1
                    elif c == ';' and depth == 0:
                        break
                    j += 1
                op = s[i:j]
                if '{' in op:
                    hits.append(f'{rel}:{line_of(s, m.start())}: braced temporary or lambda in a '
                                f'co_await operand: {" ".join(op.split())[:120]}')

            if d != 'src':
                continue
            lines = text.split('\n')
            for m in lambda_head.finditer(s):
                captures = m.group(1).strip()
                k = m.start() - 1
                while k >= 0 and s[k] in ' \t\n':
                    k -= 1
                if not captures or (k >= 0 and (s[k].isalnum() or s[k] in '_])')):
                    continue  # no capture, or a subscript
                body_end = matching(s, m.end() - 1, '{', '}')
                body = s[m.end():body_end - 1]
                # Leave out the bodies of lambdas nested in this one.
                for n in reversed(list(lambda_head.finditer(body))):
                    body = body[:n.end()] + ' ' * (matching(body, n.end() - 1, '{', '}') - n.end()) \
                        + body[matching(body, n.end() - 1, '{', '}'):]
                returns_awaitable = re.search(r'\b(?:Awaitable|awaitable|Future)\b',
                                              m.group('ret') or '')
                if not (returns_awaitable or coroutine_keyword.search(body)):
                    continue
                ln = line_of(s, m.start())
                above = ' '.join(lines[max(0, ln - 4):ln])
                if not re.search(r'//.*\bclosure\b', above):
                    hits.append(f'{rel}:{ln}: a capturing lambda that is a coroutine: take the '
                                f'inputs as parameters by value, or say why the closure outlives '
                                f'the frame')

            if f.endswith('.h'):
                for m in awaitable_decl.finditer(s):
                    if '&' in m.group(2) and spawn_note not in text:
                        hits.append(f'{rel}:{line_of(s, m.start())}: {m.group(1)} is a coroutine '
                                    f'taking a reference: the header says "{spawn_note}"')
                        break

for h in hits:
    print(h)
sys.exit(1 if hits else 0)
