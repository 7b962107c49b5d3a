// Runs one ONNX model through ONNX Runtime's CPU provider: the whole-network
// median, then the per-node mean of a profiled session. Prints one JSON
// object on stdout.
//
//   node ort_profile.js ORT_DIR MODEL THREADS RUNS PROFILED_RUNS WARMUPS
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

async function main() {
    const [ortDir, model, threadsText, runsText, profiledText, warmText] = process.argv.slice(2);
    const ort = require(path.join(path.resolve(ortDir), 'node_modules', 'onnxruntime-node'));
    const threads = Number(threadsText), runs = Number(runsText);
    const profiled = Number(profiledText), warmups = Number(warmText);
    const options = {graphOptimizationLevel: 'all', intraOpNumThreads: threads, interOpNumThreads: 1};

    const session = await ort.InferenceSession.create(model, options);
    const feeds = {};
    for (const name of session.inputNames) {
        const meta = session.inputMetadata.find((m) => m.name === name);
        const dims = (meta && meta.shape ? meta.shape : []).map((d) => (typeof d === 'number' && d > 0 ? d : 1));
        const count = dims.reduce((a, b) => a * b, 1);
        const data = new Float32Array(count);
        let seed = 1;
        for (let i = 0; i < count; ++i) {
            seed = (seed * 1103515245 + 12345) >>> 0;
            data[i] = (seed >>> 8) / 8388608 - 1;
        }
        feeds[name] = new ort.Tensor('float32', data, dims);
    }
    for (let i = 0; i < warmups; ++i) await session.run(feeds);
    const times = [];
    for (let i = 0; i < runs; ++i) {
        const t0 = process.hrtime.bigint();
        await session.run(feeds);
        times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    times.sort((a, b) => a - b);
    const median = times.length % 2 ? times[(times.length - 1) / 2]
                                     : (times[times.length / 2 - 1] + times[times.length / 2]) / 2;
    await session.release();

    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ort-profile-'));
    const profiling = await ort.InferenceSession.create(model, Object.assign({}, options, {
        enableProfiling: true, profileFilePrefix: path.join(dir, 'ort')}));
    for (let i = 0; i < warmups + profiled; ++i) await profiling.run(feeds);
    profiling.endProfiling();
    await profiling.release();
    const files = fs.readdirSync(dir).filter((f) => f.endsWith('.json'));
    if (files.length !== 1) throw new Error('no profile written in ' + dir);
    const events = JSON.parse(fs.readFileSync(path.join(dir, files[0]), 'utf8'));
    fs.rmSync(dir, {recursive: true, force: true});

    // Each node's kernel times in run order; the last `profiled` of them are
    // the runs after the warm-ups.
    const perNode = new Map();
    for (const e of events) {
        if (e.cat !== 'Node' || typeof e.name !== 'string' || !e.name.endsWith('_kernel_time')) continue;
        const name = e.name.slice(0, -'_kernel_time'.length);
        if (!perNode.has(name)) perNode.set(name, {op: (e.args && e.args.op_name) || '', list: []});
        perNode.get(name).list.push([e.ts, e.dur]);
    }
    const nodes = [];
    for (const [name, v] of perNode) {
        v.list.sort((a, b) => a[0] - b[0]);
        const kept = v.list.slice(-profiled);
        const mean = kept.reduce((s, x) => s + x[1], 0) / kept.length;
        nodes.push({name, op: v.op, us: mean});
    }
    process.stdout.write(JSON.stringify({median_ms: median, nodes}) + '\n');
}

main().catch((e) => {
    process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
    process.exit(1);
});
