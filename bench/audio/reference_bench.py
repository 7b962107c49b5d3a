"""Times the references of the audio bench on one thread: numpy.fft, scipy,
torch and torchaudio on the sizes of audio_bench. Prints one line per case."""
import os
import sys
import warnings

import numpy as np
import scipy.signal as ss
import torch
import torchaudio

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from reference_timing import best  # noqa: E402

torch.set_num_threads(1)
warnings.filterwarnings("ignore")
RNG = np.random.default_rng(1)


def report(name, seconds, items=None):
    if items:
        print(f"{name:48s} {seconds * 1e3:10.3f} ms  {items / seconds / 1e6:8.2f} M samples/s")
    else:
        print(f"{name:48s} {seconds * 1e9:10.0f} ns")


print("numpy", np.__version__, "scipy", __import__("scipy").__version__, "torch", torch.__version__,
      "threads", torch.get_num_threads(), "OPENBLAS_CORETYPE", os.environ.get("OPENBLAS_CORETYPE", "(unset)"))

# FFT: many rows per call so Python's call overhead does not count.
for n in (64, 128, 256, 512, 1024, 2048, 4096, 8192, 400, 480, 640, 441, 882, 1000, 401, 1009):
    rows = max(16, 262144 // n)
    x = RNG.standard_normal((rows, n))
    t = best(lambda: np.fft.fft(x, axis=1))
    report(f"numpy.fft.fft n={n}", t / rows)

sr, sec = 16000, 60
sig = RNG.uniform(-0.5, 0.5, sr * sec).astype(np.float32)
tsig = torch.from_numpy(sig)
for n_fft, hop in ((512, 160), (400, 160)):
    win = torch.hann_window(n_fft)
    report(f"torch.stft n_fft={n_fft} hop={hop}",
           best(lambda: torch.stft(tsig, n_fft, hop, n_fft, win, center=True, pad_mode="reflect",
                                   return_complex=True), repeat=3), sig.size)
    report(f"scipy.signal.stft n_fft={n_fft} hop={hop}",
           best(lambda: ss.stft(sig, window="hann", nperseg=n_fft, noverlap=n_fft - hop), repeat=3), sig.size)
    for mels in (80, 128):
        mel = torchaudio.transforms.MelSpectrogram(sr, n_fft=n_fft, hop_length=hop, n_mels=mels, norm="slaney")
        with torch.no_grad():
            report(f"torchaudio MelSpectrogram n_fft={n_fft} mels={mels}", best(lambda: mel(tsig), repeat=3), sig.size)

for src, dst in ((44100, 16000), (16000, 48000)):
    x = RNG.uniform(-0.5, 0.5, 10 * src)
    g = np.gcd(src, dst)
    report(f"scipy.signal.resample_poly {src}->{dst}",
           best(lambda: ss.resample_poly(x, dst // g, src // g), repeat=3), x.size)

x = RNG.uniform(-0.5, 0.5, 1 << 20)
for order in (4, 8):
    b, a = ss.butter(order, 0.2)
    report(f"scipy.signal.filtfilt order={order}", best(lambda: ss.filtfilt(b, a, x), repeat=3), x.size)
