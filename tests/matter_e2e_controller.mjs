// The controller's side of the Matter end-to-end test, run with node from the build tree's
// node folder (where matter.js is installed). Usage:
//   node matter_e2e_controller.mjs codes '{"qr": "MT:...", "manual": "...."}'
//       -> the pairing data matter.js's own parsers read from both codes
//   node matter_e2e_controller.mjs discover '{"interface": "wtap0", "discriminator": N}'
//       -> the node found by an mDNS question for _L<N>._sub._matterc._udp.local on that
//          interface: its instance, port, TXT entries and addresses (exit 1 when none answers
//          within 10 s)
import { execFile, spawn } from "node:child_process";
import dgram from "node:dgram";
import { ManualPairingCodeCodec, QrPairingCodeCodec } from "@matter/types";

const [, , op, arg] = process.argv;
const request = JSON.parse(arg ?? "{}");

function codes(r) {
    const qr = QrPairingCodeCodec.decode(r.qr)[0];
    const manual = ManualPairingCodeCodec.decode(r.manual.replaceAll("-", ""));
    return {
        qr: { discriminator: qr.discriminator, passcode: qr.passcode, vendorId: qr.vendorId, productId: qr.productId,
              discoveryCapabilities: qr.discoveryCapabilities },
        manual: { shortDiscriminator: manual.shortDiscriminator, passcode: manual.passcode },
    };
}

function name(labels) {
    const out = [];
    for (const l of labels.split(".")) {
        out.push(Buffer.from([l.length]), Buffer.from(l));
    }
    out.push(Buffer.from([0]));
    return Buffer.concat(out);
}

function readName(msg, offset) {
    const labels = [];
    let jumped = false, next = offset;
    for (let guard = 0; guard < 64; guard++) {
        const len = msg[offset];
        if (len === 0) { if (!jumped) next = offset + 1; break; }
        if ((len & 0xc0) === 0xc0) {
            if (!jumped) next = offset + 2;
            jumped = true;
            offset = ((len & 0x3f) << 8) | msg[offset + 1];
            continue;
        }
        labels.push(msg.subarray(offset + 1, offset + 1 + len).toString());
        offset += 1 + len;
    }
    return [labels.join("."), next];
}

function parse(msg) {
    const answers = msg.readUInt16BE(6) + msg.readUInt16BE(8) + msg.readUInt16BE(10);
    let offset = 12;
    for (let q = msg.readUInt16BE(4); q > 0; q--) offset = readName(msg, offset)[1] + 4;
    const records = [];
    for (let i = 0; i < answers; i++) {
        const [rname, after] = readName(msg, offset);
        const type = msg.readUInt16BE(after), length = msg.readUInt16BE(after + 8);
        const data = msg.subarray(after + 10, after + 10 + length);
        const record = { name: rname, type };
        if (type === 12) record.target = readName(msg, after + 10)[0];
        if (type === 33) { record.port = data.readUInt16BE(4); record.host = readName(msg, after + 16)[0]; }
        if (type === 16) {
            record.txt = [];
            for (let p = 0; p < data.length; p += 1 + data[p]) record.txt.push(data.subarray(p + 1, p + 1 + data[p]).toString());
        }
        if (type === 28) record.address = [...data].map(b => b.toString(16).padStart(2, "0")).join("");
        records.push(record);
        offset = after + 10 + length;
    }
    return records;
}

async function discover(r) {
    const question = `_L${r.discriminator}._sub._matterc._udp.local`;
    const socket = dgram.createSocket({ type: "udp6", reuseAddr: true });
    const found = new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no answer to ${question} within 10 s`)), 10000);
        socket.on("message", msg => {
            try {
                const records = parse(msg);
                const ptr = records.find(x => x.type === 12 && x.name.toLowerCase() === question.toLowerCase());
                if (!ptr) return;
                clearTimeout(timer);
                const srv = records.find(x => x.type === 33 && x.name === ptr.target);
                const txt = records.find(x => x.type === 16 && x.name === ptr.target);
                resolve({ instance: ptr.target, port: srv?.port, host: srv?.host, txt: txt?.txt ?? [],
                          addresses: records.filter(x => x.type === 28).map(x => x.address) });
            } catch { /* not a message for us */ }
        });
    });
    await new Promise(resolve => socket.bind(5353, "::", resolve));
    socket.addMembership("ff02::fb", `::%${r.interface}`);
    const header = Buffer.from([0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0]);
    // PTR, class IN with the unicast-response bit.
    const query = Buffer.concat([header, name(question), Buffer.from([0, 12, 0x80, 1])]);
    const send = () => socket.send(query, 5353, `ff02::fb%${r.interface}`);
    send();
    const again = setInterval(send, 1000);
    try {
        return await found;
    } finally {
        clearInterval(again);
        socket.close();
    }
}

// Runs `link` (the host tool's command line) with more words; its output once it ends.
function host(link, words) {
    return new Promise((resolve, reject) => {
        execFile(link[0], [...link.slice(1), ...words], { timeout: 30_000 }, (e, out, err) =>
            e ? reject(new Error(`${words.join(" ")}: ${err || e.message}`)) : resolve(out));
    });
}

// Resolves with the first value `observable` emits that `want` accepts; rejects after `ms`.
function awaitEmit(observable, want, ms, what) {
    return new Promise((resolve, reject) => {
        const timer = setTimeout(() => { observable.off(on); reject(new Error(`${what} within ${ms / 1000} s`)); }, ms);
        const on = value => {
            if (!want(value)) return;
            clearTimeout(timer);
            observable.off(on);
            resolve(value);
        };
        observable.on(on);
    });
}

// Commissions the node with matter.js's own commissioner (storage in r.storage), reads OnOff
// and toggles it. With r.link (the host tool's command line) the host follows the node's
// reports meanwhile and must see the toggle, then switches the light off through the host and
// the controller's subscription must report it. Prints each step reached, so a failure names
// the step it stopped at. With r.identifySeconds it ends by invoking Identify for that long.
async function commission(r) {
    const { Environment, ServerNode } = await import("@matter/main");
    const environment = Environment.default;
    environment.vars.set("storage.path", r.storage);
    environment.vars.set("mdns.networkInterface", r.interface);
    const steps = [];
    let follower, followed = "";
    if (r.link) {
        follower = spawn(r.link[0], [...r.link.slice(1), "matter", "status", "--follow", "--json"],
                         { stdio: ["ignore", "pipe", "inherit"] });
        follower.stdout.on("data", d => { followed += d; });
    }
    const controller = await ServerNode.create({ id: "varo-e2e-controller", commissioning: { enabled: false },
        network: { port: 0 } });
    await controller.start();
    steps.push("controller started");
    try {
        const node = await controller.peers.commission({ pairingCode: r.pairingCode.replaceAll("-", ""),
            timeout: 60_000 });
        steps.push("commissioned");
        const light = node.parts.get(1);
        const onOff = light?.state?.onOff?.onOff;
        steps.push(`read OnOff: ${onOff}`);
        await light.commandsOf("onOff").toggle();
        steps.push("toggled");
        steps.push(`OnOff after toggle: ${light?.state?.onOff?.onOff}`);
        if (follower) {
            const seen = `{"event":"switch","state":"${onOff ? "off" : "on"}"}`;
            for (let waited = 0; !followed.includes(seen) && waited < 10_000; waited += 100) {
                await new Promise(resolve => setTimeout(resolve, 100));
            }
            follower.kill();
            await new Promise(resolve => follower.exitCode !== null ? resolve() : follower.on("exit", resolve));
            follower = undefined;
            if (!followed.includes(seen)) throw new Error(`the host did not see the toggle: ${followed}`);
            steps.push("host saw the toggle");

            const reported = awaitEmit(light.eventsOf("onOff").onOff$Changed, value => value === onOff, 10_000,
                                       "no subscription report of the host's switch");
            await host(r.link, ["matter", "switch", onOff ? "on" : "off"]);
            steps.push(`subscription reported OnOff: ${await reported}`);
        }
        if (r.identifySeconds) {
            await light.commandsOf("identify").identify({ identifyTime: r.identifySeconds });
            steps.push("identify invoked");
        }
        return { steps };
    } catch (e) {
        return { steps, error: String(e?.stack ?? e) };
    } finally {
        follower?.kill();
        await controller.close();
    }
}

// With the storage of an earlier commissioning (r.storage): reconnects to the node, waits until
// its OnOff reads r.onOff (stored state holds the old value, so only a fresh read reaches it),
// then with r.decommission removes the controller's fabric from the node.
async function reconnect(r) {
    const { Environment, ServerNode } = await import("@matter/main");
    const environment = Environment.default;
    environment.vars.set("storage.path", r.storage);
    environment.vars.set("mdns.networkInterface", r.interface);
    const steps = [];
    const controller = await ServerNode.create({ id: "varo-e2e-controller", commissioning: { enabled: false },
        network: { port: 0 } });
    await controller.start();
    steps.push("controller started");
    try {
        const node = [...controller.peers][0];
        if (!node) throw new Error("no commissioned node in the controller's storage");
        const light = node.parts.get(1);
        steps.push(`stored OnOff: ${light.state.onOff.onOff}`);
        if (light.state.onOff.onOff !== r.onOff) {
            await awaitEmit(light.eventsOf("onOff").onOff$Changed, value => value === r.onOff, 30_000,
                            `OnOff not read as ${r.onOff}`);
        }
        steps.push(`read OnOff: ${r.onOff}`);
        if (r.decommission) {
            await node.decommission();
            steps.push("decommissioned");
        }
        return { steps };
    } catch (e) {
        return { steps, error: String(e?.stack ?? e) };
    } finally {
        await controller.close();
    }
}

const ops = { codes, discover, commission, reconnect };
try {
    console.log(JSON.stringify(await ops[op](request)));
    // The controller's sockets and timers would keep node running.
    process.exit(0);
} catch (e) {
    console.error(String(e?.message ?? e));
    process.exit(1);
}
