#!/usr/bin/env bash
# A Matter development identity for your own test vendor, made with OpenSSL: a PAA -> PAI -> DAC
# chain for a vendor and product id, the SPAKE2+ salt, iteration count and verifier for a
# passcode, and a discriminator. The files are the values of the key store's Matter records
# (the layout a fresh varo-sim state directory carries); paa.der is the trust anchor to give
# a controller. Development only: the keys are written in the clear into OUT.
#
#   scripts/matter-dev-identity.sh --out DIR [--vid 0xFFF2] [--pid 0x8001]
#                                  [--passcode 34567890] [--discriminator 1234] [--iterations 1000]
#                                  [--salt HEX]   (16-32 bytes; default: 32 random bytes)
set -euo pipefail

usage() {
    sed -n '8,10p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

out="" vid=0xFFF1 pid=0x8000 passcode="" discriminator="" iterations=1000 salt=""
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case "$1" in
        --out) out=$2 ;;
        --vid) vid=$2 ;;
        --pid) pid=$2 ;;
        --passcode) passcode=$2 ;;
        --discriminator) discriminator=$2 ;;
        --iterations) iterations=$2 ;;
        --salt) salt=$2 ;;
        *) usage ;;
    esac
    shift 2
done
[ -n "$out" ] || usage
command -v openssl >/dev/null || { echo "matter-dev-identity: openssl is needed" >&2; exit 1; }

fail() { echo "matter-dev-identity: $*" >&2; exit 2; }
number() { [[ "$1" =~ ^(0[xX][0-9a-fA-F]+|[0-9]+)$ ]] || fail "$2 must be a number: '$1'"; echo $(( $1 )); }

vid=$(number "$vid" --vid)
pid=$(number "$pid" --pid)
iterations=$(number "$iterations" --iterations)
(( vid >= 0xFFF1 && vid <= 0xFFF4 )) || fail "--vid must be a test vendor id (0xFFF1-0xFFF4)"
(( pid >= 1 && pid <= 0xFFFF )) || fail "--pid must be 1-0xFFFF"
(( iterations >= 1000 && iterations <= 100000 )) || fail "--iterations must be 1000-100000"
if [ -z "$passcode" ]; then
    passcode=$(( $(od -An -N4 -tu4 /dev/urandom) % 99999997 + 1 ))
fi
passcode=$(number "$passcode" --passcode)
if [ -z "$discriminator" ]; then
    discriminator=$(( $(od -An -N2 -tu2 /dev/urandom) & 0xFFF ))
fi
discriminator=$(number "$discriminator" --discriminator)
(( discriminator <= 0xFFF )) || fail "--discriminator must be 0-4095"
if [ -n "$salt" ]; then
    [[ "$salt" =~ ^([0-9a-fA-F]{2}){16,32}$ ]] || fail "--salt must be 16-32 bytes in hex"
fi
# Passcodes the standard rules out: out of range, all one digit, and the two sequences.
case "$passcode" in
    0|11111111|22222222|33333333|44444444|55555555|66666666|77777777|88888888|99999999|12345678|87654321)
        fail "--passcode $passcode is not allowed" ;;
esac
(( passcode >= 1 && passcode <= 99999998 )) || fail "--passcode must be 1-99999998"

mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
vidhex=$(printf '%04X' "$vid")
pidhex=$(printf '%04X' "$pid")

cat > "$work/ext.cnf" <<'EOF'
oid_section = matter_oids
[matter_oids]
matterVID = 1.3.6.1.4.1.37244.2.1
matterPID = 1.3.6.1.4.1.37244.2.2
[req]
distinguished_name = dn
[dn]
[paa]
basicConstraints = critical, CA:TRUE, pathlen:1
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[pai]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[dac]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
EOF

# Matter's vendor and product id name attributes (1.3.6.1.4.1.37244.2.1 and .2.2).
vid_rdn="/matterVID=$vidhex"
pid_rdn="/matterPID=$pidhex"
cert() {  # name subject extensions [issuer]
    local name=$1 subject=$2 section=$3 issuer=${4:-}
    openssl ecparam -name prime256v1 -genkey -noout -out "$work/$name.key" 2>/dev/null
    openssl req -config "$work/ext.cnf" -new -key "$work/$name.key" -subj "$subject" -out "$work/$name.csr"
    local sign=(-CA "$work/$issuer.pem" -CAkey "$work/$issuer.key")
    [ -n "$issuer" ] || sign=(-signkey "$work/$name.key")
    openssl x509 -req -in "$work/$name.csr" "${sign[@]}" -sha256 -days 36500 -set_serial "0x$(openssl rand -hex 8)" \
        -extfile "$work/ext.cnf" -extensions "$section" -out "$work/$name.pem" 2>/dev/null
    openssl x509 -in "$work/$name.pem" -outform DER -out "$out/$name.der"
}
cert paa "/CN=Development PAA$vid_rdn" paa
cert pai "/CN=Development PAI$vid_rdn$pid_rdn" pai paa
cert dac "/CN=Development DAC$vid_rdn$pid_rdn" dac pai
openssl x509 -in "$work/paa.pem" -out "$out/paa.pem"

# The DAC's private key as its 32 bytes (the ECPrivateKey's octet string).
openssl ec -in "$work/dac.key" -no_public -outform DER -out "$work/dac_key.der" 2>/dev/null
tail -c +8 "$work/dac_key.der" | head -c 32 > "$out/dac_private_key.bin"

# SPAKE2+: w0s || w1s = PBKDF2-HMAC-SHA256(passcode as 4 bytes little-endian, salt, iterations,
# 80 bytes); w0 = w0s mod n, w1 = w1s mod n; the verifier is w0 (32) || L = w1*G (65).
if [ -n "$salt" ]; then
    printf '%s' "$salt" | xxd -r -p > "$out/spake2p_salt.bin"
else
    openssl rand 32 > "$out/spake2p_salt.bin"
fi
le32() { printf '%08x' "$1" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/'; }
salthex=$(xxd -p -c 256 "$out/spake2p_salt.bin")
ws=$(openssl kdf -keylen 80 -kdfopt digest:SHA256 -kdfopt "hexpass:$(le32 "$passcode")" \
    -kdfopt "hexsalt:$salthex" -kdfopt "iter:$iterations" PBKDF2 | tr -d ':\n' | tr a-f A-F)
n=FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
modn() { BC_LINE_LENGTH=0 bc <<< "obase=16; ibase=16; $1 % $n" | xargs printf '%64s' | tr ' ' 0; }
w0=$(modn "${ws:0:80}")
w1=$(modn "${ws:80:80}")
# L: the public point of an EC key whose private value is w1 (OpenSSL derives it).
printf '30310201010420%s a00a06082a8648ce3d030107' "$w1" | tr -d ' ' | xxd -r -p > "$work/w1.der"
openssl ec -inform DER -in "$work/w1.der" -pubout -outform DER -out "$work/L.der" 2>/dev/null \
    || fail "could not derive L"
L=$(tail -c 65 "$work/L.der" | xxd -p -c 256)
[ "${L:0:2}" = 04 ] || fail "could not derive L"
printf '%s%s' "$w0" "$L" | xxd -r -p > "$out/spake2p_verifier.bin"

cat > "$out/matter_setup.txt" <<EOF
vendor_id=0x$vidhex
product_id=0x$pidhex
passcode=$passcode
discriminator=$discriminator
iterations=$iterations
salt=$salthex
verifier=$(xxd -p -c 256 "$out/spake2p_verifier.bin")
EOF
echo "matter-dev-identity: wrote $out (passcode $passcode, discriminator $discriminator; give paa.der to the controller)"
