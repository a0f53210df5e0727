#!/usr/bin/env python3
"""The test room's external answerer for headless Chromium.

Usage: chromium_answerer.py FOLDER. Opens a page in headless Chromium at once, served from a small
HTTP server on loopback, and prints "ready" when the page has asked for the offer: a browser can take
many seconds to start on a busy machine, and the room starts this program before the client pairs.
Then reads the offer SDP from standard input up to a line ".", hands it to the page, which answers it,
prints the answer followed by "answer-end", then prints the page's receive statistics as lines
"STAT name value" until its input closes, when it ends Chromium. Everything Chromium writes (profile, caches, temporary files) stays in FOLDER, which
belongs to the caller. Chromium must only ever run where the network has nothing but loopback.
"""
import http.server
import json
import os
import re
import signal
import subprocess
import sys
import threading

CHROMIUM = "/usr/bin/chromium"

PAGE = """<!doctype html><html><body><video id="v" autoplay muted playsinline></video><audio id="a" autoplay></audio><script>
const log = (s) => console.log(s);
(async () => {
  // Media permission makes the browser reveal its host candidates (here: loopback only).
  try { (await navigator.mediaDevices.getUserMedia({audio: true})).getTracks().forEach(t => t.stop()); } catch (e) { log('gum ' + e); }
  // Waits for the offer, which the server hands out once it has read it.
  const offer = await (await fetch('/offer')).text();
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
    offer = {}
    offer_ready = threading.Condition()

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path == "/offer":
                print("ready", flush=True)
                with offer_ready:
                    offer_ready.wait_for(lambda: "sdp" in offer)
                body, kind = offer["sdp"].encode(), "text/plain"
            elif self.path == "/":
                body, kind = PAGE.encode(), "text/html"
            else:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
    env = dict(os.environ, HOME=folder, TMPDIR=os.path.join(folder, "tmp"),
               XDG_CONFIG_HOME=os.path.join(folder, "config"), XDG_CACHE_HOME=os.path.join(folder, "cache"))
    browser = subprocess.Popen(
        [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--allow-loopback-in-peer-connection", "--use-fake-ui-for-media-stream",
         "--use-fake-device-for-media-stream", "--autoplay-policy=no-user-gesture-required",
         "--enable-logging=stderr", "--v=0", "--user-data-dir=" + os.path.join(folder, "profile"),
         "http://127.0.0.1:%d/" % server.server_address[1]],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True,
        errors="replace")

    def read_offer_then_end_when_input_closes():
        lines = []
        for line in sys.stdin:
            line = line.rstrip("\r\n")
            if line == ".":
                break
            lines.append(line)
        with offer_ready:
            offer["sdp"] = "\r\n".join(lines) + "\r\n"
            offer_ready.notify_all()
        sys.stdin.read()
        browser.terminate()
        try:
            browser.wait(5)
        except subprocess.TimeoutExpired:
            browser.kill()
        # Chromium's helpers share this process group: take them along.
        os.killpg(0, signal.SIGKILL)

    threading.Thread(target=read_offer_then_end_when_input_closes, daemon=True).start()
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
