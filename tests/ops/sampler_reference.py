# Independent float32 model of the sampler generator, candidate set and
# weighted draw; prints the constants that sampler_test.cpp checks.
# Run with /usr/bin/python3 (Debian python3-numpy).
import numpy as np
M=(1<<64)-1
def seed_state(s): return ((s*0x9E3779B97F4A7C15)&M)|1
def xs(x):
    x^=(x<<13)&M; x^=x>>7; x^=(x<<17)&M; return x
print("seed42", hex(seed_state(42)))
x=1; out=[]
for i in range(3): x=xs(x); out.append(hex(x))
print("from1", out)
x=seed_state(42); out=[]
for i in range(3): x=xs(x); out.append(hex(x))
print("from42", out)
f32=np.float32
def cands(logits,temp,top_k=0,top_p=1.0,min_p=0.0):
    l=[f32(v) for v in logits]; temp=f32(temp)
    m=max(l)
    c=[]
    for i,x in enumerate(l):
        if x>=m+temp*f32(-21):
            e=(x-m)/temp
            if e>f32(-20): c.append((i,np.exp(f32(e))))
    c.sort(key=lambda t:(-t[1],t[0]))
    n=len(c)
    if top_k>0 and top_k<n: n=top_k
    T=f32(0)
    for i in range(n): T=f32(T+c[i][1])
    S=f32(0)
    for k in range(n):
        S=f32(S+c[k][1])
        if S>=T*f32(top_p): n=min(n,k+1); break
    c=c[:n]
    if min_p>0:
        tau=f32(np.power(f32(min_p),f32(1)/temp))
        c=[t for t in c if t[1]>=tau]
    return c
def draw(state,c):
    x=xs(state)
    u=f32(x>>40)*f32(2.0**-24)
    W=f32(0)
    for _,w in c: W=f32(W+w)
    t=f32(u*W)
    for tok,w in c:
        t=f32(t-w)
        if t<0: return x,tok
    return x,c[-1][0]
logits=[1.0,2.0,0.5,3.0,-1.0]
st=seed_state(7); toks=[]
c=cands(logits,0.7)
print([ (t,float(w)) for t,w in c])
for i in range(12):
    st,t=draw(st,c); toks.append(t)
print("draws temp0.7 seed7", toks)
c=cands(logits,1.5,top_k=3)
st=seed_state(123); toks=[]
for i in range(12):
    st,t=draw(st,c); toks.append(t)
print("draws temp1.5 k3 seed123", toks)
