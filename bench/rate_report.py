"""Reads a run of bench/rate.sh: the sink's log ("SECONDS BYTES" lines) and
the steps rate_bench printed ("handover T", "on T", "off T", "stored T"), and
prints, for each stretch between steps, the rate that arrived against the
rate wanted, and after each meeting change how long the old rate went on.

    python3 bench/rate_report.py LABEL SINK_LOG STEPS RATE_MIB RATE_IN_MEETING_MIB [MEETING_AT_START]
"""
import sys

MIB = 1 << 20
WINDOW = 0.5  # seconds after a change that its stretch's rate leaves out


def main(label, sink_log, steps_file, rate, meeting_rate, meeting_at_start):
    pieces = sorted((float(t), int(b)) for t, b in (line.split() for line in open(sink_log)))
    steps = [(name, float(t)) for name, t in (line.split() for line in open(steps_file))]
    start = next(t for name, t in steps if name == "handover")
    end = next(t for name, t in steps if name in ("stored", "failed"))
    if any(name == "failed" for name, _ in steps):
        print("%s: the upload FAILED" % label)
        return 1
    # The body's own end: the last byte the sink read.
    last = pieces[-1][0]

    def between(a, b):
        return sum(n for t, n in pieces if a <= t < b)

    changes = [(t, name == "on") for name, t in steps if name in ("on", "off") and t > start]
    in_meeting = meeting_at_start
    stretches = []
    at = pieces[0][0]
    for t, on in changes + [(last, None)]:
        stretches.append((at, t, in_meeting))
        if on is not None:
            in_meeting = on
        at = t
    total = sum(n for _, n in pieces)
    print("%s: %.1f MiB in %.2f s (hand-over to stored)" % (label, total / MIB, end - start))
    worst = 0.0
    for a, b, meeting in stretches:
        wanted = (meeting_rate if meeting and meeting_rate else rate) * MIB
        # The first half second after a change is the switch, judged below.
        judged_from = a + WINDOW if a != pieces[0][0] else a
        if b - judged_from < WINDOW or wanted == 0:
            continue
        got = between(judged_from, b) / (b - judged_from)
        ratio = got / wanted
        worst = max(worst, abs(ratio - 1))
        print("  %-11s %5.2f..%5.2f s: %7.2f MiB/s, wanted %6.2f: ratio %.3f" % (
            "in meeting" if meeting else "no meeting", a - start, b - start, got / MIB, wanted / MIB, ratio))
    # The switch: with the old rate R0 until t + d and the new one R1 from
    # then until the stretch's end T, the bytes of [t, T] are R0 d + R1 (T - t - d),
    # so d is what those bytes say beyond the new rate. It counts from the
    # moment the main app's call went out, so the app link's delay is in it.
    ends = [t for t, _ in changes[1:]] + [last]
    rate_before = (meeting_rate if meeting_at_start and meeting_rate else rate) * MIB
    for (t, on), stretch_end in zip(changes, ends):
        wanted = (meeting_rate if on and meeting_rate else rate) * MIB
        delay = (between(t, stretch_end) - wanted * (stretch_end - t)) / (rate_before - wanted)
        print("  meeting %-3s at %5.2f s: %.2f -> %.2f MiB/s, switched after %.3f s (goal < 1 s)" % (
            "on" if on else "off", t - start, rate_before / MIB, wanted / MIB, max(0.0, delay)))
        rate_before = wanted
    print("  worst deviation of a settled stretch: %.1f %% (goal <= 10 %%)" % (worst * 100))
    return 0


if __name__ == "__main__":
    a = sys.argv
    sys.exit(main(a[1], a[2], a[3], float(a[4]), float(a[5]), len(a) > 6 and a[6] == "1"))
