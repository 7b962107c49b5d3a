// Median time of ONNX Runtime's CPU provider on each model given, at the
// thread count given: node time_ort.js <ort folder> <threads> <model>...
// Prints one line per model: name, median ms of the whole run, median ms of
// the convolution node alone (from the per-node profile: a one-layer model
// also pays for the layout changes around it, which a network pays once).
const path = require('path');
const ort = require(path.join(process.argv[2], 'node_modules', 'onnxruntime-node'));

async function main() {
    const threads = Number(process.argv[3]);
    for (const model of process.argv.slice(4)) {
        const session = await ort.InferenceSession.create(model, {
            graphOptimizationLevel: 'all', intraOpNumThreads: threads, interOpNumThreads: 1, enableProfiling: true,
            profileFilePrefix: path.join(path.dirname(model), 'ort_profile'),
        });
        const input = session.inputNames[0];
        const dims = JSON.parse(require('fs').readFileSync(model + '.json', 'utf8')).input;
        const data = new Float32Array(dims.reduce((a, b) => a * b, 1)).map(() => Math.random() - 0.5);
        const feeds = {[input]: new ort.Tensor('float32', data, dims)};
        for (let i = 0; i < 5; ++i) await session.run(feeds);
        const times = [];
        for (let i = 0; i < 41; ++i) {
            const start = process.hrtime.bigint();
            await session.run(feeds);
            times.push(Number(process.hrtime.bigint() - start) / 1e6);
        }
        times.sort((a, b) => a - b);
        await session.endProfiling();
        const fs = require('fs');
        const folder = path.dirname(model);
        const file = fs.readdirSync(folder).filter((f) => f.startsWith('ort_profile') && f.endsWith('.json'))
                         .map((f) => path.join(folder, f))
                         .sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs)[0];
        const trace = JSON.parse(fs.readFileSync(file, 'utf8'));
        fs.unlinkSync(file);
        const conv = trace.filter((e) => e.cat === 'Node' && e.name.endsWith('_kernel_time') &&
                                         e.args && /Conv/.test(e.args.op_name)).map((e) => e.dur / 1000);
        const node = conv.slice(-41).sort((a, b) => a - b);
        console.log(path.basename(model, '.onnx') + ' ' + times[20].toFixed(4) + ' ' +
                    (node.length ? node[Math.floor(node.length / 2)].toFixed(4) : 'nan'));
    }
}
main().catch((e) => { console.error(e); process.exit(1); });
