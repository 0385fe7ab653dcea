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
//   attestation {kind?: "nocsr", elements, signature, challenge, publicKey}: the attestation or
//             NOCSR elements as matter.js decodes them, and whether publicKey (the DAC's) signed
//             elements || challenge
//   im-decode {message, hex}: an Interaction Model message (ReportData, WriteResponse, ...) as
//             matter.js's schema reads it;   im-encode {message, value} -> {hex}: matter.js writes one
//   case-initiator {rcac, icac?, noc, nocKey: {priv, pub}, ephKey: {priv, pub}, random, sessionId,
//             epochKey, fabricId, peerNodeId, resume?: {sharedSecret, resumptionId}, sigma2?,
//             sigma2Resume?}: the initiator's side of CASE with matter.js's message layouts, key
//             schedule and certificate checks. Without a reply: {sigma1}. With the device's
//             sigma2: its checks, then {sigma1, sigma3, sharedSecret, resumptionId, peerNodeId,
//             I2R, R2I, challenge}. With sigma2Resume: the MIC checked, then the resumed keys.
import { Bytes, EcdsaSignature, PrivateKey, PublicKey, Spake2p, StandardCrypto } from "@matter/general";
import {
    Certificate, CertificationDeclaration, Icac, KDFSR1_KEY_INFO, KDFSR2_INFO, KDFSR2_KEY_INFO, KDFSR3_INFO,
    MessageCodec, Noc, Rcac, RESUME1_MIC_NONCE, RESUME2_MIC_NONCE, TBE_DATA2_NONCE, TBE_DATA3_NONCE, TlvAttestation,
    TlvCaseSigma1, TlvCaseSigma2, TlvCaseSigma2Resume, TlvCaseSigma3, TlvCertSigningRequest, TlvEncryptedDataSigma2,
    TlvEncryptedDataSigma3, TlvSignedData,
} from "@matter/protocol";
import {
    GlobalFabricId, ManualPairingCodeCodec, QrPairingCodeCodec, TlvAny, TlvDataReport, TlvInvokeRequest,
    TlvInvokeResponse, TlvReadRequest, TlvStatusResponse, TlvSubscribeRequest, TlvSubscribeResponse,
    TlvTimedRequest, TlvWriteRequest, TlvWriteResponse,
} from "@matter/types";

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
        const key = PublicKey(unhex(r.publicKey));
        await crypto.verifyEcdsa(key, Bytes.concat(elements, unhex(r.challenge)), new EcdsaSignature(unhex(r.signature)));
    } catch {
        verified = false;
    }
    return plain({ ...decoded, verified });
}

const imMessages = {
    ReportData: TlvDataReport, ReadRequest: TlvReadRequest, SubscribeRequest: TlvSubscribeRequest,
    SubscribeResponse: TlvSubscribeResponse, WriteRequest: TlvWriteRequest, WriteResponse: TlvWriteResponse,
    InvokeRequest: TlvInvokeRequest, InvokeResponse: TlvInvokeResponse, StatusResponse: TlvStatusResponse,
    TimedRequest: TlvTimedRequest,
};

async function caseInitiator(r) {
    const rcac = unhex(r.rcac), noc = unhex(r.noc), icac = r.icac ? unhex(r.icac) : undefined;
    const root = Rcac.fromTlv(rcac);
    const rootPublicKey = root.cert.ellipticCurvePublicKey;
    const ids = await fabricIds({ rootPublicKey: hex(rootPublicKey), fabricId: r.fabricId, epochKey: r.epochKey,
        nodeId: r.peerNodeId, random: r.random });
    const ipk = unhex(ids.ipk);
    const random = unhex(r.random);
    const eph = PrivateKey({ privateKey: unhex(r.ephKey.priv), publicKey: unhex(r.ephKey.pub) });
    const sigma1Fields = {
        initiatorRandom: random, initiatorSessionId: r.sessionId, destinationId: unhex(ids.destinationId),
        initiatorEcdhPublicKey: eph.publicBits,
        initiatorSessionParams: { idleInterval: 500, activeInterval: 300, activeThreshold: 4000 },
    };
    if (r.resume) {
        const key = await crypto.createHkdfKey(unhex(r.resume.sharedSecret),
            Bytes.concat(random, unhex(r.resume.resumptionId)), KDFSR1_KEY_INFO);
        sigma1Fields.resumptionId = unhex(r.resume.resumptionId);
        sigma1Fields.initiatorResumeMic = crypto.encrypt(key, new Uint8Array(0), RESUME1_MIC_NONCE);
    }
    const sigma1 = TlvCaseSigma1.encode(sigma1Fields);
    if (r.sigma2Resume !== undefined) {
        const resumed = TlvCaseSigma2Resume.decode(unhex(r.sigma2Resume));
        const secret = unhex(r.resume.sharedSecret);
        const key = await crypto.createHkdfKey(secret, Bytes.concat(random, resumed.resumptionId), KDFSR2_KEY_INFO);
        crypto.decrypt(key, resumed.resumeMic, RESUME2_MIC_NONCE);
        const keys = Bytes.of(await crypto.createHkdfKey(secret, Bytes.concat(random, unhex(r.resume.resumptionId)),
            Bytes.fromString("SessionResumptionKeys"), 48));
        return {
            sigma1: hex(sigma1), resumptionId: hex(resumed.resumptionId), responderSessionId: resumed.responderSessionId,
            sessionSalt: hex(Bytes.concat(random, unhex(r.resume.resumptionId))),
            I2R: hex(keys.slice(0, 16)), R2I: hex(keys.slice(16, 32)), challenge: hex(keys.slice(32, 48)),
        };
    }
    if (r.sigma2 === undefined) return { sigma1: hex(sigma1) };

    const sigma2Bytes = unhex(r.sigma2);
    const sigma2 = TlvCaseSigma2.decode(sigma2Bytes);
    const shared = await crypto.generateDhSecret(eph, PublicKey(sigma2.responderEcdhPublicKey));
    const s2k = await crypto.createHkdfKey(shared, Bytes.concat(ipk, sigma2.responderRandom,
        sigma2.responderEcdhPublicKey, await crypto.computeHash(sigma1)), KDFSR2_INFO);
    const tbe2 = TlvEncryptedDataSigma2.decode(crypto.decrypt(s2k, sigma2.encrypted, TBE_DATA2_NONCE));
    const peer = Noc.fromTlv(tbe2.responderNoc);
    await crypto.verifyEcdsa(PublicKey(peer.cert.ellipticCurvePublicKey), TlvSignedData.encode({
        responderNoc: tbe2.responderNoc, responderIcac: tbe2.responderIcac,
        responderPublicKey: sigma2.responderEcdhPublicKey, initiatorPublicKey: eph.publicBits,
    }), new EcdsaSignature(tbe2.signature));
    await peer.verify(crypto, root, tbe2.responderIcac ? Icac.fromTlv(tbe2.responderIcac) : undefined);
    if (BigInt(peer.cert.subject.nodeId) !== BigInt(r.peerNodeId)) throw new Error("not the node asked for");
    if (BigInt(peer.cert.subject.fabricId) !== BigInt(r.fabricId)) throw new Error("not the fabric asked for");

    const s3k = await crypto.createHkdfKey(shared, Bytes.concat(ipk, await crypto.computeHash([sigma1, sigma2Bytes])),
        KDFSR3_INFO);
    const nocKey = PrivateKey({ privateKey: unhex(r.nocKey.priv), publicKey: unhex(r.nocKey.pub) });
    const signature = await crypto.signEcdsa(nocKey, TlvSignedData.encode({
        responderNoc: noc, responderIcac: icac, responderPublicKey: eph.publicBits,
        initiatorPublicKey: sigma2.responderEcdhPublicKey,
    }));
    const encrypted = crypto.encrypt(s3k, TlvEncryptedDataSigma3.encode({
        responderNoc: noc, responderIcac: icac, signature: signature.bytes }), TBE_DATA3_NONCE);
    const sigma3 = TlvCaseSigma3.encode({ encrypted });
    const sessionSalt = Bytes.concat(ipk, await crypto.computeHash([sigma1, sigma2Bytes, sigma3]));
    const keys = Bytes.of(await crypto.createHkdfKey(shared, sessionSalt, Bytes.fromString("SessionKeys"), 48));
    return {
        sigma1: hex(sigma1), sigma3: hex(sigma3), sharedSecret: hex(shared), resumptionId: hex(tbe2.resumptionId),
        sessionSalt: hex(sessionSalt),
        responderSessionId: sigma2.responderSessionId, peerNodeId: peer.cert.subject.nodeId.toString(),
        I2R: hex(keys.slice(0, 16)), R2I: hex(keys.slice(16, 32)), challenge: hex(keys.slice(32, 48)),
    };
}

const ops = {
    attestation,
    cd: certificationDeclaration,
    csr: async r => ({ publicKey: hex(await Certificate.getPublicKeyFromCsr(crypto, unhex(r.hex))) }),
    "case-initiator": caseInitiator,
    "im-decode": r => plain(imMessages[r.message].decode(unhex(r.hex))),
    "im-encode": r => ({ hex: hex(imMessages[r.message].encode(r.value)) }),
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
