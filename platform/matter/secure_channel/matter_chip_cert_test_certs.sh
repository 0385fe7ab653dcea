set -e
cd "$1"
cat > ext.cnf <<'X'
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[icac]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
1.2.3.4 = ASN1:UTF8String:a future extension
[noc]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, clientAuth, serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
X
for mask in utf8only default; do cat > req-$mask.cnf <<X
oid_section = OIDs
[OIDs]
matterNodeId = 1.3.6.1.4.1.37244.1.1
matterICACId = 1.3.6.1.4.1.37244.1.3
matterRCACId = 1.3.6.1.4.1.37244.1.4
matterFabricId = 1.3.6.1.4.1.37244.1.5
matterCAT = 1.3.6.1.4.1.37244.1.6
[req]
distinguished_name = dn
string_mask = $mask
[dn]
X
done
for k in root icac noc; do openssl ecparam -name prime256v1 -genkey -noout -out $k.key 2>/dev/null; done
openssl req -new -key root.key -subj "/matterRCACId=CACACACA00000001/matterFabricId=FAB000000000001D" -utf8 -config req-utf8only.cnf -out root.csr
openssl x509 -req -in root.csr -signkey root.key -sha256 -days 10000 -set_serial 0x0123456789 -extfile ext.cnf -extensions root -outform DER -out rcac.der 2>/dev/null
openssl req -new -key icac.key -subj "/CN=Matter Test ICA/matterICACId=CACACACA00000002/matterFabricId=FAB000000000001D" -utf8 -config req-utf8only.cnf -out icac.csr
openssl x509 -req -in icac.csr -CA rcac.der -CAform DER -CAkey root.key -sha256 -days 3650 -set_serial 0x7f -extfile ext.cnf -extensions icac -outform DER -out icac.der 2>/dev/null
openssl req -new -key noc.key -subj "/O=Zürich Lights/matterNodeId=DEDEDEDE00010001/matterFabricId=FAB000000000001D/matterCAT=ABCD0002" -utf8 -config req-utf8only.cnf -out noc.csr
openssl x509 -req -in noc.csr -CA icac.der -CAform DER -CAkey icac.key -sha256 -days 365 -set_serial 0x80 -extfile ext.cnf -extensions noc -outform DER -out noc.der 2>/dev/null
openssl req -new -key noc.key -subj "/CN=Printable Name/C=CH" -config req-default.cnf -out noc2.csr
openssl x509 -req -in noc2.csr -CA icac.der -CAform DER -CAkey icac.key -sha256 -days 30 -set_serial 0x00ff -extfile ext.cnf -extensions noc -outform DER -out noc2.der 2>/dev/null
for f in rcac icac noc noc2; do xxd -p $f.der | tr -d '\n'; echo; done
