// ONNX Runtime's half of memory.py: session time, first run, median of later
// runs and the process peak RSS, as tab-separated lines.
//   node ort_memory.js ORT_FOLDER MODEL.onnx THREADS RUNS
const fs = require('fs');
const path = require('path');

function residentKib() {
    const status = fs.readFileSync('/proc/self/status', 'utf8');
    const field = (name) => parseInt(status.match(new RegExp(name + ':\\s+(\\d+)'))[1], 10);
    return [field('VmRSS'), field('VmHWM')];
}

async function main() {
    const [folder, model, threads, runs] = process.argv.slice(2);
    const ort = require(path.join(path.resolve(folder), 'node_modules', 'onnxruntime-node'));
    const base = residentKib();
    let t0 = process.hrtime.bigint();
    const s = await ort.InferenceSession.create(model, {graphOptimizationLevel: 'all',
        intraOpNumThreads: Number(threads), interOpNumThreads: 1});
    const ms = () => Number(process.hrtime.bigint() - t0) / 1e6;
    console.log(`open_ms\t${ms().toFixed(2)}`);
    let rss = residentKib();
    console.log(`rss_open_kib\t${rss[0]}\t${rss[1]}`);
    const name = s.inputNames[0];
    const meta = s.inputMetadata && s.inputMetadata[0];
    const dims = meta && meta.shape ? meta.shape.map((d) => (typeof d === 'number' ? d : 1)) : [1, 3, 224, 224];
    const count = dims.reduce((a, b) => a * b, 1);
    const data = new Float32Array(count);
    let seed = 1;
    for (let i = 0; i < count; ++i) {
        seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
        data[i] = (seed >>> 8) / 8388608.0 - 1.0;
    }
    const feeds = {[name]: new ort.Tensor('float32', data, dims)};
    t0 = process.hrtime.bigint();
    await s.run(feeds);
    console.log(`first_ms\t${ms().toFixed(2)}`);
    const times = [];
    for (let i = 1; i < Number(runs); ++i) {
        t0 = process.hrtime.bigint();
        await s.run(feeds);
        times.push(ms());
        if (i === 3) {
            rss = residentKib();
            console.log(`rss_runs_kib\t${rss[0]}\t${rss[1]}`);
        }
    }
    times.sort((a, b) => a - b);
    const n = times.length;
    console.log(`median_ms\t${(n % 2 ? times[(n - 1) / 2] : (times[n / 2 - 1] + times[n / 2]) / 2).toFixed(2)}`);
    console.log(`base_kib\t${base[0]}\t${base[1]}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
