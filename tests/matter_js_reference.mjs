// Outside answers for the Matter unit tests, computed by matter.js (npm, installed into the
// build tree). One request as JSON in argv[2]; one JSON answer on stdout; {op: "batch",
// requests: [...]} answers a list.
//   tlv       {hex}                          -> {hex: matter.js re-encoding, elements}
//   spake2p   {passcode, salt, iterations, x, y, context}  (hex; x, y the two randoms)
//             -> w0, w1, L, X, Y, cA, cB, Ke and the session keys I2R, R2I, challenge
//   qr        {text} -> the fields matter.js reads;   manual {text} -> same
//   qr-encode {version, vendorId, productId, flowType, discoveryCapabilities, discriminator, passcode}
//   message-decode {hex, secret?, sender: "initiator"|"responder", nodeId?}: a message as matter.js
//             reads it (decrypted with the session keys from secret when given)
//   message-encode {packetHeader, payloadHeader, payload, secret?, sender, nodeId?} -> {hex}
//   cert      {kind: "rcac"|"icac"|"noc", tlv?, der?} -> der: the TLV form as matter.js signs it
//             in DER; tlv: the DER form in matter.js's TLV
//   fabric-ids {rootPublicKey, fabricId, epochKey, nodeId, random} -> compressedFabricId, ipk,
//             destinationId (through matter.js's fabric id and group key code)
//   pase-prover {passcode, salt, iterations, x, context?, Y?}: the commissioner's side of PASE;
//             X, and with the context and the device's Y also cA, cB, Ke and the session keys
//   cd        {hex}: a certification declaration -> its fields, and whether the test CD
//             signing key's signature verifies
//   csr       {hex} -> publicKey, as matter.js's commissioner takes it from a CSR (it checks
//             the self-signature)
//   attestation {elements, signature, challenge, dac}: the attestation or NOCSR elements as
//             matter.js decodes them, and whether the DAC's key signed elements || challenge
import { Bytes, Spake2p, StandardCrypto } from "@matter/general";
import { Certificate, CertificationDeclaration, Dac, Icac, MessageCodec, Noc, Rcac, TlvAttestation,
    TlvCertSigningRequest } from "@matter/protocol";
import { EcdsaSignature, PublicKey } from "@matter/general";
import { GlobalFabricId, ManualPairingCodeCodec, QrPairingCodeCodec, TlvAny } from "@matter/types";

const hex = b => Bytes.toHex(Bytes.of(b));
const unhex = h => Bytes.fromHex(h);
const big = b => hex(Bytes.fromBigInt(b, 32));
const request = JSON.parse(process.argv[2]);
const crypto = new StandardCrypto();

function tlvElements(bytes) {
    return TlvAny.decode(bytes).map(({ tag, typeLength, value }) => ({
        profile: tag?.profile ?? null,
        id: tag?.id ?? null,
        type: typeLength.type,
        length: typeLength.length ?? null,
        value: value === undefined ? (typeLength.value ?? null)
            : value instanceof Uint8Array ? "hex:" + hex(value)
            : typeof value === "bigint" ? value.toString() : value,
    }));
}

async function spake2p(r) {
    const pbkdf = { iterations: r.iterations, salt: unhex(r.salt) };
    const { w0, w1 } = await Spake2p.computeW0W1(crypto, pbkdf, r.passcode);
    const { L } = await Spake2p.computeW0L(crypto, pbkdf, r.passcode);
    const context = unhex(r.context);
    const prover = new Spake2p(crypto, context, Bytes.asBigInt(unhex(r.x)), w0);
    const verifier = new Spake2p(crypto, context, Bytes.asBigInt(unhex(r.y)), w0);
    const X = prover.computeX();
    const Y = verifier.computeY();
    const a = await prover.computeSecretAndVerifiersFromY(w1, X, Y);
    const b = await verifier.computeSecretAndVerifiersFromX(L, X, Y);
    if (hex(a.Ke) !== hex(b.Ke)) throw new Error("the two sides disagree");
    const keys = Bytes.of(await crypto.createHkdfKey(b.Ke, new Uint8Array(0), Bytes.fromString("SessionKeys"), 48));
    return {
        w0: big(w0), w1: big(w1), L: hex(L), X: hex(X), Y: hex(Y),
        cA: hex(a.hAY), cB: hex(b.hBX), Ke: hex(b.Ke),
        I2R: hex(keys.slice(0, 16)), R2I: hex(keys.slice(16, 32)), challenge: hex(keys.slice(32, 48)),
    };
}

function pairing(data) {
    const out = {};
    for (const [k, v] of Object.entries(data)) out[k] = v instanceof Uint8Array ? hex(v) : v;
    return out;
}

async function sessionKey(secret, sender) {
    const keys = Bytes.of(await crypto.createHkdfKey(unhex(secret), new Uint8Array(0), Bytes.fromString("SessionKeys"), 48));
    return sender === "initiator" ? keys.slice(0, 16) : keys.slice(16, 32);
}

function nonce(securityFlags, counter, nodeId) {
    const n = new Uint8Array(13);
    const v = new DataView(n.buffer);
    v.setUint8(0, securityFlags);
    v.setUint32(1, counter, true);
    v.setBigUint64(5, BigInt(nodeId ?? 0), true);
    return n;
}

const plain = o => JSON.parse(JSON.stringify(o, (k, v) => typeof v === "bigint" ? v.toString()
    : v instanceof Uint8Array ? hex(v) : v));

async function messageDecode(r) {
    const bytes = unhex(r.hex);
    const packet = MessageCodec.decodePacket(bytes);
    if (r.secret !== undefined) {
        const aad = bytes.slice(0, bytes.length - packet.applicationPayload.length);
        const key = await sessionKey(r.secret, r.sender);
        packet.applicationPayload = crypto.decrypt(key, packet.applicationPayload,
            nonce(packet.header.securityFlags, packet.header.messageId, r.nodeId), aad);
    }
    const m = MessageCodec.decodePayload(packet);
    return plain({ packetHeader: m.packetHeader, payloadHeader: m.payloadHeader, payload: m.payload });
}

async function messageEncode(r) {
    const ph = { ...r.packetHeader };
    for (const k of ["sourceNodeId", "destNodeId"]) if (ph[k] !== undefined) ph[k] = BigInt(ph[k]);
    const message = { packetHeader: ph, payloadHeader: r.payloadHeader, payload: unhex(r.payload) };
    const { header, applicationPayload } = MessageCodec.encodePayload(message);
    const headerBytes = MessageCodec.encodePacketHeader(ph);
    let body = applicationPayload;
    if (r.secret !== undefined) {
        const key = await sessionKey(r.secret, r.sender);
        body = crypto.encrypt(key, applicationPayload, nonce(headerBytes[3], ph.messageId, r.nodeId), headerBytes);
    }
    return { hex: hex(MessageCodec.encodePacket({ header, applicationPayload: body, headerBytes })) };
}

async function paseProver(r) {
    const pbkdf = { iterations: r.iterations, salt: unhex(r.salt) };
    const { w0, w1 } = await Spake2p.computeW0W1(crypto, pbkdf, r.passcode);
    const context = r.context === undefined ? new Uint8Array(32) : unhex(r.context);
    const prover = new Spake2p(crypto, context, Bytes.asBigInt(unhex(r.x)), w0);
    const X = prover.computeX();
    if (r.Y === undefined) return { X: hex(X) };
    const { Ke, hAY, hBX } = await prover.computeSecretAndVerifiersFromY(w1, X, unhex(r.Y));
    const keys = Bytes.of(await crypto.createHkdfKey(Ke, new Uint8Array(0), Bytes.fromString("SessionKeys"), 48));
    return {
        X: hex(X), cA: hex(hAY), cB: hex(hBX), Ke: hex(Ke),
        I2R: hex(keys.slice(0, 16)), R2I: hex(keys.slice(16, 32)), challenge: hex(keys.slice(32, 48)),
    };
}

const certKinds = { rcac: Rcac, icac: Icac, noc: Noc };

function cert(r) {
    const kind = certKinds[r.kind];
    const out = {};
    if (r.tlv !== undefined) out.der = hex(kind.fromTlv(unhex(r.tlv)).asSignedDer());
    if (r.der !== undefined) out.tlv = hex(kind.fromAsn1(unhex(r.der)).asSignedTlv());
    return out;
}

async function fabricIds(r) {
    const globalId = await GlobalFabricId.compute(crypto, BigInt(r.fabricId), unhex(r.rootPublicKey));
    const compressed = Bytes.fromHex(GlobalFabricId.strOf(globalId));
    const ipk = Bytes.of(await crypto.createHkdfKey(unhex(r.epochKey), compressed, Bytes.fromString("GroupKey v1.0")));
    const salt = new Uint8Array(32 + 65 + 16);
    salt.set(unhex(r.random), 0);
    salt.set(unhex(r.rootPublicKey), 32);
    const view = new DataView(salt.buffer);
    view.setBigUint64(97, BigInt(r.fabricId), true);
    view.setBigUint64(105, BigInt(r.nodeId), true);
    const destinationId = Bytes.of(await crypto.signHmac(ipk, salt));
    return { compressedFabricId: hex(compressed), ipk: hex(ipk), destinationId: hex(destinationId) };
}

async function certificationDeclaration(r) {
    const cd = CertificationDeclaration.parse(unhex(r.hex));
    const signer = CertificationDeclaration.testSignerInfo();
    let verified = Bytes.areEqual(signer.subjectKeyId, cd.signerSubjectKeyId);
    try {
        await crypto.verifyEcdsa(PublicKey(signer.publicKey), cd.signedData, cd.signature);
    } catch {
        verified = false;
    }
    return plain({ ...cd.content, verified });
}

async function attestation(r) {
    const elements = unhex(r.elements);
    const decoded = r.kind === "nocsr" ? TlvCertSigningRequest.decode(elements) : TlvAttestation.decode(elements);
    let verified = true;
    try {
        const key = PublicKey(Dac.fromAsn1(unhex(r.dac)).cert.ellipticCurvePublicKey);
        await crypto.verifyEcdsa(key, Bytes.concat(elements, unhex(r.challenge)), new EcdsaSignature(unhex(r.signature)));
    } catch {
        verified = false;
    }
    return plain({ ...decoded, verified });
}

const ops = {
    attestation,
    cd: certificationDeclaration,
    csr: async r => ({ publicKey: hex(await Certificate.getPublicKeyFromCsr(crypto, unhex(r.hex))) }),
    cert,
    "fabric-ids": fabricIds,
    "message-decode": messageDecode,
    "message-encode": messageEncode,
    "pase-prover": paseProver,
    tlv: r => {
        const elements = TlvAny.decode(unhex(r.hex));
        return { hex: hex(TlvAny.encode(elements)), elements: tlvElements(unhex(r.hex)) };
    },
    spake2p,
    qr: r => pairing(QrPairingCodeCodec.decode(r.text)[0]),
    manual: r => pairing(ManualPairingCodeCodec.decode(r.text)),
    "qr-encode": r => ({ text: QrPairingCodeCodec.encode([r]) }),
};

async function answer(r) {
    if (r.op === "batch") return Promise.all(r.requests.map(answer));
    try {
        return await ops[r.op](r);
    } catch (error) {
        return { error: String(error?.message ?? error) };
    }
}

console.log(JSON.stringify(await answer(request)));
