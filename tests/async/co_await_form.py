#!/usr/bin/env python3
# Finds the co_await form that g++ 12.2 miscompiles (see src/async/coro.h): a braced temporary
# (`Type{...}`) or a lambda written inside the operand of a co_await. Prints each site and fails
# when there is one. Usage: co_await_form.py <source root>
import os
import re
import sys

root=sys.argv[1]
brace=re.compile(r'\b[A-Za-z_][\w:]*(?:<[^;{}()]*>)?\{')
lam=re.compile(r'\[[^\]\[]*\]\s*(?:\([^)]*\))?\s*(?:mutable\s*)?(?:->\s*[^{]+)?\{')
hits=[]
for d in ('src','tests','bench'):
  for dp,dn,fn in os.walk(os.path.join(root,d)):
    for f in fn:
      if not f.endswith(('.cpp','.h')): continue
      p=os.path.join(dp,f); s=open(p,encoding='utf-8',errors='replace').read()
      # strip comments and strings
      s2=re.sub(r'//[^\n]*',lambda m:' '*len(m.group(0)),s)
      s2=re.sub(r'"(?:\\.|[^"\\\n])*"',lambda m:'"'+' '*(len(m.group(0))-2)+'"',s2)
      for m in re.finditer(r'\bco_await\b',s2):
        # operand: up to ; at depth 0
        i=m.end(); depth=0; j=i
        while j<len(s2):
          c=s2[j]
          if c in '([{': depth+=1
          elif c in ')]}':
            if depth==0: break
            depth-=1
          elif c==';' and depth==0: break
          j+=1
        op=s2[i:j]
        if brace.search(op) or lam.search(op):
          line=s2.count('\n',0,m.start())+1
          hits.append(f'{os.path.relpath(p,root)}:{line}: {" ".join(op.split())[:120]}')
for h in hits: print(h)
sys.exit(1 if hits else 0)
