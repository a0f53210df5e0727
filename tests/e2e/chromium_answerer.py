#!/usr/bin/env python3
"""The test room's external answerer for headless Chromium.

Usage: chromium_answerer.py FOLDER. Reads the offer SDP from standard input up to a line ".",
opens a page in headless Chromium that answers it, prints the answer followed by "answer-end", then
prints the page's receive statistics as lines "STAT name value" until its input closes, when it
ends Chromium. Everything Chromium writes (profile, caches, temporary files) stays in FOLDER, which
belongs to the caller. Chromium must only ever run where the network has nothing but loopback.
"""
import json
import os
import re
import signal
import subprocess
import sys
import threading

CHROMIUM = "/usr/bin/chromium"

PAGE = """<!doctype html><html><body><video id="v" autoplay muted playsinline></video><audio id="a" autoplay></audio><script>
const offer = OFFER;
const log = (s) => console.log(s);
(async () => {
  // Media permission makes the browser reveal its host candidates (here: loopback only).
  try { (await navigator.mediaDevices.getUserMedia({audio: true})).getTracks().forEach(t => t.stop()); } catch (e) { log('gum ' + e); }
  const pc = new RTCPeerConnection();
  // Received media is only decoded when something plays it.
  pc.ontrack = (e) => { document.getElementById(e.track.kind === 'video' ? 'v' : 'a').srcObject = new MediaStream([e.track]); };
  await pc.setRemoteDescription({type: 'offer', sdp: offer});
  await pc.setLocalDescription(await pc.createAnswer());
  await new Promise(r => {
    if (pc.iceGatheringState === 'complete') r();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') r(); };
    setTimeout(r, 5000);
  });
  log('ANSWER-BEGIN' + JSON.stringify(pc.localDescription.sdp) + 'ANSWER-END');
  setInterval(async () => {
    (await pc.getStats()).forEach(s => {
      if (s.type !== 'inbound-rtp') return;
      if (s.kind === 'video')
        log('STAT framesDecoded ' + (s.framesDecoded || 0) + ' STAT freezeCount ' + (s.freezeCount || 0) +
            ' STAT frameWidth ' + (s.frameWidth || 0) + ' STAT frameHeight ' + (s.frameHeight || 0) +
            ' STAT keyFramesDecoded ' + (s.keyFramesDecoded || 0) + ' STAT totalFreezesDuration ' + (s.totalFreezesDuration || 0) + ' STAT decoder ' + (s.decoderImplementation || '-'));
      if (s.kind === 'audio')
        log('STAT audioPackets ' + (s.packetsReceived || 0) + ' STAT audioSamples ' + (s.totalSamplesReceived || 0) +
            ' STAT concealedSamples ' + (s.concealedSamples || 0));
    });
  }, 250);
})().catch(e => log('page error ' + e));
</script></body></html>"""


def main():
    folder = os.path.abspath(sys.argv[1])
    lines = []
    for line in sys.stdin:
        line = line.rstrip("\r\n")
        if line == ".":
            break
        lines.append(line)
    offer = "\r\n".join(lines) + "\r\n"
    page = os.path.join(folder, "page.html")
    with open(page, "w") as f:
        f.write(PAGE.replace("OFFER", json.dumps(offer)))
    os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
    env = dict(os.environ, HOME=folder, TMPDIR=os.path.join(folder, "tmp"),
               XDG_CONFIG_HOME=os.path.join(folder, "config"), XDG_CACHE_HOME=os.path.join(folder, "cache"))
    browser = subprocess.Popen(
        [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--allow-loopback-in-peer-connection", "--use-fake-ui-for-media-stream",
         "--use-fake-device-for-media-stream", "--autoplay-policy=no-user-gesture-required",
         "--enable-logging=stderr", "--v=0", "--user-data-dir=" + os.path.join(folder, "profile"),
         "file://" + page],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True,
        errors="replace")

    def end_when_input_closes():
        sys.stdin.read()
        browser.terminate()
        try:
            browser.wait(5)
        except subprocess.TimeoutExpired:
            browser.kill()
        # Chromium's helpers share this process group: take them along.
        os.killpg(0, signal.SIGKILL)

    threading.Thread(target=end_when_input_closes, daemon=True).start()
    answered = False
    for line in browser.stdout:
        if not answered:
            m = re.search(r'ANSWER-BEGIN("(?:[^"\\]|\\.)*")ANSWER-END', line)
            if m:
                print(json.loads(m.group(1)).rstrip("\r\n"))
                print("answer-end", flush=True)
                answered = True
            elif "page error" in line or "gum " in line:
                print(line.rstrip(), flush=True)
            continue
        for name, value in re.findall(r"STAT (\w+) (\S+)", line):
            print("STAT %s %s" % (name, value.rstrip('"')), flush=True)
    browser.wait()


if __name__ == "__main__":
    main()
