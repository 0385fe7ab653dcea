#!/bin/sh
# Makes test_cd_fff1_8000.der: a certification declaration for the test vendor 0xFFF1,
# product 0x8000, device type On/Off Light (0x0100), certification type "test", signed
# with OpenSSL by the publicly documented Matter test CD signing key (the key and
# certificate every commissioner trusts for test declarations; matter.js carries both).
# ECDSA signatures are randomised: each run gives different bytes, all valid.
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unhex() { printf '%s' "$1" | tr -d ' \n' | xxd -r -p; }

# The test CD signing key (raw scalar) as an EC private key; the certificate is its own.
key=AEF3484116E9481EC57BE0472DF41BF499064E5024AD869ECA5E889802D48075
unhex "30310201010420${key}a00a06082a8648ce3d030107" > "$work/key.der"
openssl ec -inform DER -in "$work/key.der" -out "$work/key.pem" 2>/dev/null
unhex "308201b33082015aa003020102020845daf39de47aa08f300a06082a8648ce3d040302302b3129302706035504
030c204d61747465722054657374204344205369676e696e6720417574686f726974793020170d32313036323831343233
34335a180f39393939313233313233353935395a302b3129302706035504030c204d617474657220546573742043442053
69676e696e6720417574686f726974793059301306072a8648ce3d020106082a8648ce3d030107034200043c398922452b
55caf389c25bd1bca4656952ccb90e8869249ad8474653014cbf95d687965e036b521c51037e6b8cedefca1eb44046694f
a08882eed6519decbaa366306430120603551d130101ff040830060101ff020101300e0603551d0f0101ff040403020106
301d0603551d0e0416041462fa823359acfaa9963e1cfa140addf504f37160301f0603551d2304183016801462fa823359
acfaa9963e1cfa140addf504f37160300a06082a8648ce3d040302034700304402202c545ce4e457d8a6f0d9d9bbebd6ec
e1ddfe7f8c6d9a6cf375321fc6fac713840220540778e8743972527eedebaf58686220b54078f2cd4e62a76ae7cbb92ff5
4c8b" > "$work/cert.der"
openssl x509 -inform DER -in "$work/cert.der" -out "$work/cert.pem"

# The declaration (Matter TLV, anonymous structure):
#   0 format version 1, 1 vendor id 0xFFF1, 2 product ids [0x8000], 3 device type 0x0100,
#   4 certificate id "CSA00000SWC00000-00", 5 security level 0, 6 security information 0,
#   7 version number 1, 8 certification type 0 (test)
unhex "15 240001 2501f1ff 3602050080 18 25030001
       2c0413 $(printf 'CSA00000SWC00000-00' | xxd -p)
       240500 240600 240701 240800 18" > "$work/content.tlv"

openssl cms -sign -binary -nodetach -noattr -nocerts -keyid -md sha256 -in "$work/content.tlv" \
    -signer "$work/cert.pem" -inkey "$work/key.pem" -outform DER -out test_cd_fff1_8000.der
echo "wrote $(pwd)/test_cd_fff1_8000.der ($(wc -c < test_cd_fff1_8000.der) bytes)"
