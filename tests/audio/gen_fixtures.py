"""Reference values for the audio library tests, from numpy, scipy, torch,
torchaudio and resampy. Writes one fixture file per group into the folder
given as the only argument.

File layout (little endian): int32 array count, then per array an int32 name
length, the name, an int64 element count and that many float64 values.
Signals are drawn as float32 so that the library sees exactly the values the
references were computed from."""
import os
import struct
import sys

import numpy as np
import scipy.signal as ss
import torch
import torchaudio

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
RNG = np.random.default_rng(20261219)


def f32(x):
    return np.asarray(x, dtype=np.float32).astype(np.float64)


def save(name, arrays):
    with open(os.path.join(OUT, name + ".bin"), "wb") as f:
        f.write(struct.pack("<i", len(arrays)))
        for key, value in arrays.items():
            v = np.ascontiguousarray(np.asarray(value, dtype="<f8").ravel())
            kb = key.encode()
            f.write(struct.pack("<i", len(kb)))
            f.write(kb)
            f.write(struct.pack("<q", v.size))
            f.write(v.tobytes())


def interleave(z):
    z = np.asarray(z)
    out = np.empty(z.shape + (2,))
    out[..., 0] = z.real
    out[..., 1] = z.imag
    return out


def signal(n):
    return f32(RNG.uniform(-1.0, 1.0, n))


# --- FFT and inverse FFT -------------------------------------------------
def gen_fft():
    sizes = [1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 97, 400, 401, 441, 512, 1000, 1024, 4096]
    a = {"sizes": sizes}
    for n in sizes:
        x = signal(n)
        z = f32(RNG.uniform(-1, 1, 2 * n)).reshape(n, 2)
        zc = z[:, 0] + 1j * z[:, 1]
        a[f"fft{n}.x"] = x
        a[f"fft{n}.y"] = interleave(np.fft.fft(x))
        a[f"ifft{n}.x"] = z
        a[f"ifft{n}.y"] = interleave(np.fft.ifft(zc))
    save("fft", a)


# --- windows -------------------------------------------------------------
def gen_window():
    a = {}
    sizes = [4, 5, 400, 512]
    a["sizes"] = sizes
    for n in sizes:
        a[f"hann{n}"] = ss.get_window("hann", n, fftbins=True)
        a[f"hamming{n}"] = ss.get_window("hamming", n, fftbins=True)
    save("window", a)


def torch_window(win_n, win_type):
    if win_type == 2:
        return torch.hamming_window(win_n, periodic=True, dtype=torch.float64)
    return torch.hann_window(win_n, periodic=True, dtype=torch.float64)


# --- spectrogram ---------------------------------------------------------
# (sample_n, fft_n, hop_n, win_n, win_type, center, power, norm_type)
STFT_CASES = [
    (4000, 512, 160, 512, 1, 1, 2.0, 0),
    (4000, 512, 160, 512, 1, 1, 0.0, 0),
    (4000, 512, 160, 512, 2, 1, 1.0, 0),
    (4000, 400, 160, 400, 1, 0, 2.0, 0),
    (4000, 512, 128, 400, 1, 1, 2.0, 0),
    (4000, 512, 128, 401, 2, 0, 0.0, 0),
    (4000, 512, 160, 512, 1, 1, 2.0, 1),
    (4000, 400, 100, 300, 1, 1, 0.0, 1),
    (3001, 9, 4, 9, 1, 1, 1.0, 0),
    (4000, 512, 160, 512, 1, 2, 0.0, 0),
    (4003, 400, 160, 400, 2, 2, 2.0, 0),
]


def gen_stft():
    a = {"count": [len(STFT_CASES)]}
    for i, (n, fft_n, hop, win_n, win_type, center, power, norm) in enumerate(STFT_CASES):
        x = signal(n)
        w = torch_window(win_n, win_type)
        pad_mode = "constant" if center == 2 else "reflect"
        spec = torchaudio.functional.spectrogram(
            torch.from_numpy(x), pad=0, window=w, n_fft=fft_n, hop_length=hop, win_length=win_n,
            power=None if power == 0 else power, normalized=(norm == 1), center=(center != 0),
            pad_mode=pad_mode, onesided=True)
        spec = spec.numpy()
        a[f"c{i}.params"] = [n, fft_n, hop, win_n, win_type, center, power, norm]
        a[f"c{i}.x"] = x
        a[f"c{i}.frames"] = [spec.shape[1]]
        a[f"c{i}.y"] = interleave(spec) if power == 0 else spec
    # norm 2 against scipy's spectrum scaling: frames from sample 0, no padding.
    n, fft_n, hop = 4000, 512, 128
    x = signal(n)
    _, _, z = ss.stft(x, window="hann", nperseg=fft_n, noverlap=fft_n - hop, nfft=fft_n,
                      boundary=None, padded=False, scaling="spectrum", return_onesided=True)
    a["scipy.params"] = [n, fft_n, hop]
    a["scipy.x"] = x
    a["scipy.frames"] = [z.shape[1]]
    # scipy's spectrum scaling is 1/sum(w) = 2/fft_n for the periodic Hann window.
    a["scipy.y"] = interleave(z)
    save("stft", a)


# --- mel -----------------------------------------------------------------
FB_CASES = [
    # (freq_n, f_min, f_max, mel_n, sample_rate, mel_norm, htk)
    (257, 0.0, 8000.0, 80, 16000, 0, 0),
    (257, 0.0, 8000.0, 80, 16000, 1, 0),
    (201, 20.0, 7600.0, 64, 16000, 0, 1),
    (201, 20.0, 7600.0, 64, 16000, 1, 1),
    (513, 0.0, 22050.0, 128, 44100, 1, 0),
]

MEL_CASES = [
    # (sample_n, sample_rate, fft_n, hop_n, win_n, win_type, f_min, f_max, mel_n, mel_norm, htk, norm_type)
    (8000, 16000, 512, 160, 512, 1, 0.0, 8000.0, 80, 0, 1, 0),
    (8000, 16000, 400, 160, 400, 1, 0.0, 8000.0, 128, 1, 0, 0),
    (8000, 16000, 512, 160, 400, 2, 20.0, 7600.0, 64, 1, 1, 1),
]


def gen_mel():
    # The banks in double precision: torchaudio's float32 bank is itself
    # several 1e-6 away from the exact triangle weights.
    torch.set_default_dtype(torch.float64)
    a = {"fb_count": [len(FB_CASES)], "mel_count": [len(MEL_CASES)]}
    for i, (freq_n, f_min, f_max, mel_n, sr, norm, htk) in enumerate(FB_CASES):
        fb = torchaudio.functional.melscale_fbanks(freq_n, f_min, f_max, mel_n, sr,
                                                   norm="slaney" if norm else None,
                                                   mel_scale="htk" if htk else "slaney")
        a[f"fb{i}.params"] = [freq_n, f_min, f_max, mel_n, sr, norm, htk]
        a[f"fb{i}.y"] = fb.numpy().astype(np.float64).T
    for i, (n, sr, fft_n, hop, win_n, win_type, f_min, f_max, mel_n, norm, htk, fft_norm) in enumerate(MEL_CASES):
        x = signal(n)
        w = torch_window(win_n, win_type)
        spec = torchaudio.functional.spectrogram(
            torch.from_numpy(x), pad=0, window=w, n_fft=fft_n, hop_length=hop, win_length=win_n, power=2.0,
            normalized=(fft_norm == 1), center=True, pad_mode="reflect", onesided=True)
        fb = torchaudio.functional.melscale_fbanks(fft_n // 2 + 1, f_min, f_max, mel_n, sr,
                                                   norm="slaney" if norm else None,
                                                   mel_scale="htk" if htk else "slaney").double()
        mel = (spec.T @ fb).T.numpy()
        a[f"mel{i}.params"] = [n, sr, fft_n, hop, win_n, win_type, f_min, f_max, mel_n, norm, htk, fft_norm]
        a[f"mel{i}.x"] = x
        a[f"mel{i}.frames"] = [mel.shape[1]]
        a[f"mel{i}.y"] = mel
    torch.set_default_dtype(torch.float32)
    save("mel", a)


# --- inverse STFT --------------------------------------------------------
def gen_istft():
    a = {}
    n, fft_n, hop = 4000, 512, 128
    x = signal(n)
    w = torch_window(fft_n, 1)
    spec = torch.stft(torch.from_numpy(x), fft_n, hop, fft_n, w, center=True, pad_mode="reflect",
                      normalized=False, onesided=True, return_complex=True)
    # A spectrum that is not the transform of any signal, so the overlap-add is exercised.
    spec = spec * torch.from_numpy(RNG.uniform(0.5, 1.5, spec.shape))
    spec = torch.from_numpy(f32(spec.real.numpy()) + 1j * f32(spec.imag.numpy()))
    y = torch.istft(spec, fft_n, hop, fft_n, w, center=True, normalized=False, onesided=True)
    a["torch.params"] = [fft_n, hop, spec.shape[1]]
    a["torch.spec"] = interleave(spec.numpy())
    a["torch.y"] = y.numpy()
    save("istft", a)


# --- filtering -----------------------------------------------------------
def filter_sets():
    sets = []
    b, a = ss.butter(4, 0.2)
    sets.append((b, a))
    b, a = ss.cheby1(4, 1, 0.3)
    sets.append((b, a))
    sets.append((ss.firwin(9, 0.3), np.array([1.0])))
    sets.append((ss.firwin(7, 0.4), np.array([1.0, -0.5])))
    sets.append((np.array([0.5, 0.25]), np.array([1.0, -0.9, 0.3, -0.05])))
    return [(f32(b), f32(a)) for b, a in sets]


def gen_filter():
    out = {}
    sets = filter_sets()
    out["count"] = [len(sets)]
    n = 300
    for i, (b, a) in enumerate(sets):
        x = signal(n) + 0.5
        ntaps = max(len(b), len(a))
        out[f"f{i}.b"] = b
        out[f"f{i}.a"] = a
        out[f"f{i}.x"] = x
        out[f"f{i}.lfilter"] = ss.lfilter(b, a, x)
        zi0 = f32(RNG.uniform(-1, 1, ntaps - 1))
        y, zf = ss.lfilter(b, a, x, zi=zi0)
        out[f"f{i}.zi_in"] = zi0
        out[f"f{i}.lfilter_zi_y"] = y
        out[f"f{i}.lfilter_zi_zf"] = zf
        out[f"f{i}.zi"] = ss.lfilter_zi(b, a)
        for pad_name, pad_type in (("odd", 1), ("even", 2), ("constant", 3)):
            for padlen in (0, 9, 27):
                out[f"f{i}.filtfilt.{pad_type}.{padlen}"] = ss.filtfilt(b, a, x, padtype=pad_name, padlen=padlen)
    save("filter", out)


# --- resampling ----------------------------------------------------------
def resample_transcription(x, dst_rate, src_rate):
    """The library's polyphase algorithm, written out in double precision."""
    g = np.gcd(dst_rate, src_rate)
    up, down = dst_rate // g, src_rate // g
    u = 1.0 if up > down else up / down
    coef = np.empty((up, 65))
    for p in range(up):
        shift = (p - (up - 1) * 0.5) / up
        xs = (np.arange(65) - 32) + shift
        win = 0.42 + 0.5 * np.cos(2 * np.pi * xs / 65) + 0.08 * np.cos(4 * np.pi * xs / 65)
        with np.errstate(invalid="ignore", divide="ignore"):
            sinc = np.where(np.abs(xs) <= 2.220446049250313e-16, u, np.sin(u * np.pi * xs) / (np.pi * xs))
        coef[p] = win * sinc
    phase = [(up - 1) // 2]
    adv = []
    for i in range(1, up):
        adv.append((phase[-1] + down) // up)
        phase.append((phase[-1] + down) % up)
    adv.append((phase[-1] + down) // up)
    n = len(x)
    buf = np.concatenate([np.zeros(32), x, np.zeros(32)])
    limit = -(-n * dst_rate // src_rate)
    out = []
    pos, s = 0, 0
    while len(out) < limit and pos + 65 <= n + 64:
        out.append(np.dot(buf[pos:pos + 65], coef[phase[s]][::-1]))
        pos += adv[s]
        s = (s + 1) % up
    # Outputs the 65-tap window no longer reaches are zeros.
    return np.concatenate([np.array(out), np.zeros(limit - len(out))])


def gen_resample():
    import resampy
    a = {}
    cases = [(16000, 16000, 1000), (32000, 16000, 1000), (16000, 32000, 1001), (16000, 44100, 2000),
             (44100, 16000, 3000), (48000, 44100, 1500), (8000, 22050, 777)]
    a["count"] = [len(cases)]
    for i, (dst, src, n) in enumerate(cases):
        x = signal(n)
        a[f"r{i}.params"] = [dst, src, n]
        a[f"r{i}.x"] = x
        a[f"r{i}.y"] = resample_transcription(x, dst, src)
    # A 440 Hz tone across rates: the analytic tone and resampy's output.
    for j, (dst, src) in enumerate(((44100, 16000), (16000, 44100))):
        n = src // 2
        x = f32(np.sin(2 * np.pi * 440 * np.arange(n) / src))
        ref = resampy.resample(x, src, dst)
        m = len(ref)
        analytic = np.sin(2 * np.pi * 440 * np.arange(m) / dst)
        core = slice(64, m - 64)
        err = ref[core] - analytic[core]
        a[f"tone{j}.params"] = [dst, src, n]
        a[f"tone{j}.x"] = x
        a[f"tone{j}.analytic"] = analytic
        a[f"tone{j}.resampy_snr"] = [10 * np.log10(np.sum(analytic[core] ** 2) / np.sum(err ** 2))]
        a[f"tone{j}.resampy"] = ref
    save("resample", a)


# --- utilities -----------------------------------------------------------
def nonsilent_transcription(x, win_n, hop_n, thr_db):
    n = len(x)
    frames = 0 if n < win_n else n // hop_n + 1
    half = win_n // 2
    padded = np.pad(x, (half, win_n), mode="reflect")
    p = np.array([max(1e-10, np.sum(padded[t * hop_n:t * hop_n + win_n] ** 2) / win_n) for t in range(frames)])
    if frames == 0:
        return -1, 0
    db = 10 * np.log10(p) - 10 * np.log10(max(p.max(), 1e-10))
    loud = np.nonzero(db > -thr_db)[0]
    if loud.size == 0:
        return -1, 0
    start = hop_n * loud[0]
    return start, min(n, hop_n * (loud[-1] + 1)) - start


def gen_util():
    a = {}
    x = f32(RNG.uniform(-0.9, 5.0, 257))
    a["log1p.x"] = x
    a["log1p.y"] = np.log1p(x)
    z = f32(RNG.uniform(-2, 2, 2 * 100))
    zc = z[0::2] + 1j * z[1::2]
    a["cnorm.x"] = z
    for p in (0.5, 1.0, 2.0, 3.0):
        a[f"cnorm.{p}"] = np.abs(zc) ** p
    sr = 16000
    t = np.arange(sr) / sr
    tone = np.where((t > 0.3) & (t < 0.7), np.sin(2 * np.pi * 440 * t), 1e-4 * np.sin(2 * np.pi * 50 * t))
    tone = f32(tone)
    a["silence.x"] = tone
    cases = [(2048, 512, 60.0), (1024, 256, 30.0), (400, 160, 80.0)]
    a["silence.count"] = [len(cases)]
    for i, (win, hop, thr) in enumerate(cases):
        s, ln = nonsilent_transcription(tone.astype(np.float64), win, hop, thr)
        a[f"silence{i}"] = [win, hop, thr, s, ln]
    save("util", a)


for gen in (gen_fft, gen_window, gen_stft, gen_mel, gen_istft, gen_filter, gen_resample, gen_util):
    gen()
with open(os.path.join(OUT, "stamp"), "w") as f:
    f.write("ok\n")
