#!/usr/bin/env bash
# scripts/matter-dev-identity.sh into a temporary directory, its outputs checked with OpenSSL:
# the DAC chains to the exported PAA, the names carry the vendor and product ids, the private
# key is the DAC's, the SPAKE2+ verifier equals the one matter.js 0.17.9 computed for the same
# passcode, salt and iterations (tests/matter_js_reference.mjs, op spake2p; recorded in
# matter_crypto_test.cpp), and bad arguments are refused without output.
# Usage: matter_dev_identity_test.sh SOURCE_DIR. Exit 77 (skipped) without openssl or xxd.
set -u
script="$1/scripts/matter-dev-identity.sh"
for tool in openssl xxd bc; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
check() {  # what command...
    local what=$1
    shift
    if "$@" >/dev/null 2>&1; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

out="$dir/id"
"$script" --out "$out" --vid 0xFFF2 --pid 0x8123 --passcode 20202021 --discriminator 3840 \
    --salt 5350414b453250204b65792053616c74 || { echo "FAIL: the script failed"; exit 1; }

pem() { openssl x509 -inform DER -in "$out/$1.der"; }
pem pai > "$dir/pai.pem"
pem dac > "$dir/dac.pem"
check "the DAC chains to the exported PAA" \
    openssl verify -x509_strict -CAfile "$out/paa.pem" -untrusted "$dir/pai.pem" "$dir/dac.pem"
check "paa.der and paa.pem are the same certificate" \
    cmp <(openssl x509 -in "$out/paa.pem" -outform DER) "$out/paa.der"
subject() { openssl x509 -inform DER -in "$out/$1.der" -noout -subject -nameopt oid,sep_comma_plus; }
s=$(subject paa)
check "PAA names the vendor only" bash -c "[[ '$s' == *'1.3.6.1.4.1.37244.2.1=FFF2'* && '$s' != *'37244.2.2'* ]]"
for c in pai dac; do
    s=$(subject $c)
    check "$c names vendor FFF2 and product 8123" \
        bash -c "[[ '$s' == *'1.3.6.1.4.1.37244.2.1=FFF2'* && '$s' == *'1.3.6.1.4.1.37244.2.2=8123'* ]]"
done
check "the DAC is an end entity for signatures" \
    bash -c "openssl x509 -in '$dir/dac.pem' -noout -ext basicConstraints,keyUsage | grep -q 'CA:FALSE' && \
             openssl x509 -in '$dir/dac.pem' -noout -ext keyUsage | grep -q 'Digital Signature'"

# The 32-byte private key signs what the DAC's public key verifies.
[ "$(stat -c %s "$out/dac_private_key.bin")" = 32 ] || { echo "FAIL: private key is not 32 bytes"; failures=$((failures + 1)); }
printf '30310201010420%s a00a06082a8648ce3d030107' "$(xxd -p -c 64 "$out/dac_private_key.bin")" | tr -d ' ' |
    xxd -r -p > "$dir/dac_key.der"
echo "attestation" > "$dir/msg"
openssl pkeyutl -sign -rawin -digest sha256 -keyform DER -inkey "$dir/dac_key.der" -in "$dir/msg" -out "$dir/sig" 2>/dev/null
openssl x509 -in "$dir/dac.pem" -noout -pubkey > "$dir/dac_pub.pem"
check "the private key is the DAC's" \
    openssl pkeyutl -verify -rawin -digest sha256 -pubin -inkey "$dir/dac_pub.pem" -in "$dir/msg" -sigfile "$dir/sig"

want=b96170aae803346884724fe9a3b287c30330c2a660375d17bb205a8cf1aecb35
want+=0457f8ab79ee253ab6a8e46bb09e543ae422736de501e3db37d441fe344920d09548e4c18240630c4ff4913c53513839b7c07fcc0627a1b8573a149fcd1fa466cf
check "the verifier is matter.js's for the same inputs" [ "$(xxd -p -c 256 "$out/spake2p_verifier.bin")" = "$want" ]
check "the salt is the one given" [ "$(xxd -p -c 64 "$out/spake2p_salt.bin")" = 5350414b453250204b65792053616c74 ]
check "the setup file names the passcode" grep -qx 'passcode=20202021' "$out/matter_setup.txt"
check "the setup file names the discriminator" grep -qx 'discriminator=3840' "$out/matter_setup.txt"

# Defaults: a random passcode and discriminator in range, a 32-byte salt.
"$script" --out "$dir/random" >/dev/null || { echo "FAIL: defaults"; failures=$((failures + 1)); }
p=$(sed -n 's/^passcode=//p' "$dir/random/matter_setup.txt")
d=$(sed -n 's/^discriminator=//p' "$dir/random/matter_setup.txt")
check "default passcode and discriminator in range" bash -c "(( $p >= 1 && $p <= 99999998 && $d <= 4095 ))"
check "default salt is 32 bytes" [ "$(stat -c %s "$dir/random/spake2p_salt.bin")" = 32 ]

# Refused, with nothing written.
while read -r what args; do
    if "$script" --out "$dir/bad" $args >/dev/null 2>&1 || [ -e "$dir/bad" ]; then
        echo "FAIL: accepted $what"
        failures=$((failures + 1))
    else
        echo "ok: refuses $what"
    fi
done <<'EOF'
a-trivial-passcode --passcode 12345678
a-passcode-of-one-digit --passcode 11111111
a-passcode-too-big --passcode 100000000
a-discriminator-too-big --discriminator 4096
a-production-vendor --vid 0x1234
a-short-salt --salt 0011223344
a-non-hex-salt --salt zz11223344556677889900112233445566
too-few-iterations --iterations 999
a-non-number --pid 12ab
EOF

[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
