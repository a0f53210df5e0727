/* A receiving WebRTC peer built on GStreamer's webrtcbin, used as an independent implementation
 * to test our offerer against. Protocol on stdin/stdout, one item per line:
 *   in:  the offer SDP, then a line "."
 *   out: "answer-begin", the answer SDP, "answer-end"
 *   out: "decoded <encoding> <count>" as frames are decoded (VP8, H264, OPUS)
 *   out: "keyframe-requested" once, after the first 5 video frames, when it asks for a keyframe
 * It gathers only 127.0.0.1 candidates and exits when stdin closes or after 60 s. */
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static GMainLoop *loop;
static GstElement *pipeline, *webrtc;
static gboolean answer_printed = FALSE;
static GstPad *video_depay_src = NULL;
static gboolean keyframe_asked = FALSE;

typedef struct {
  char encoding[16];
  int count;
} Counter;

static void print_answer(void) {
  GstWebRTCSessionDescription *desc = NULL;
  if (answer_printed) return;
  g_object_get(webrtc, "local-description", &desc, NULL);
  if (!desc) return;
  gchar *text = gst_sdp_message_as_text(desc->sdp);
  printf("answer-begin\n%sanswer-end\n", text);
  fflush(stdout);
  g_free(text);
  gst_webrtc_session_description_free(desc);
  answer_printed = TRUE;
}

static void on_gathering(GstElement *element, GParamSpec *pspec, gpointer data) {
  (void)pspec;
  (void)data;
  GstWebRTCICEGatheringState state;
  g_object_get(element, "ice-gathering-state", &state, NULL);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) print_answer();
}

static gboolean ask_keyframe(gpointer data) {
  (void)data;
  if (video_depay_src) {
    GstEvent *ev = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0);
    gst_pad_send_event(video_depay_src, ev);
    printf("keyframe-requested\n");
    fflush(stdout);
  }
  return G_SOURCE_REMOVE;
}

static GstPadProbeReturn count_buffer(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  (void)pad;
  (void)info;
  Counter *c = data;
  c->count++;
  printf("decoded %s %d\n", c->encoding, c->count);
  fflush(stdout);
  if (!keyframe_asked && strcmp(c->encoding, "OPUS") != 0 && c->count >= 5) {
    keyframe_asked = TRUE;
    g_idle_add(ask_keyframe, NULL);
  }
  return GST_PAD_PROBE_OK;
}

static void on_pad_added(GstElement *element, GstPad *pad, gpointer data) {
  (void)element;
  (void)data;
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps *caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, NULL);
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  const gchar *enc = gst_structure_get_string(s, "encoding-name");
  const char *chain = NULL;
  if (enc && g_ascii_strcasecmp(enc, "VP8") == 0) chain = "rtpvp8depay name=depay ! vp8dec ! fakesink name=sink";
  else if (enc && g_ascii_strcasecmp(enc, "H264") == 0)
    chain = "rtph264depay name=depay ! h264parse ! avdec_h264 ! fakesink name=sink";
  else if (enc && g_ascii_strcasecmp(enc, "OPUS") == 0)
    chain = "rtpopusdepay name=depay ! opusdec ! fakesink name=sink";
  if (!chain) {
    fprintf(stderr, "peer: no decoder for %s\n", enc ? enc : "?");
    gst_caps_unref(caps);
    return;
  }
  GError *err = NULL;
  GstElement *bin = gst_parse_bin_from_description(chain, TRUE, &err);
  if (!bin) {
    fprintf(stderr, "peer: %s\n", err->message);
    g_error_free(err);
    gst_caps_unref(caps);
    return;
  }
  Counter *c = g_new0(Counter, 1);
  g_strlcpy(c->encoding, enc, sizeof c->encoding);
  for (char *p = c->encoding; *p; ++p) *p = (char)g_ascii_toupper(*p);
  GstElement *sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
  g_object_set(sink, "sync", FALSE, NULL);
  GstPad *sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(sinkpad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, c, g_free);
  gst_object_unref(sinkpad);
  gst_object_unref(sink);
  if (strcmp(c->encoding, "OPUS") != 0 && !video_depay_src) {
    GstElement *depay = gst_bin_get_by_name(GST_BIN(bin), "depay");
    video_depay_src = gst_element_get_static_pad(depay, "src");
    gst_object_unref(depay);
  }
  gst_bin_add(GST_BIN(pipeline), bin);
  gst_element_sync_state_with_parent(bin);
  GstPad *binsink = gst_element_get_static_pad(bin, "sink");
  if (gst_pad_link(pad, binsink) != GST_PAD_LINK_OK) fprintf(stderr, "peer: link failed\n");
  gst_object_unref(binsink);
  gst_caps_unref(caps);
}

static void on_answer_created(GstPromise *promise, gpointer data) {
  (void)data;
  const GstStructure *reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription *answer = NULL;
  gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, NULL);
  gst_promise_unref(promise);
  if (!answer) {
    fprintf(stderr, "peer: no answer\n");
    g_main_loop_quit(loop);
    return;
  }
  g_signal_emit_by_name(webrtc, "set-local-description", answer, NULL);
  gst_webrtc_session_description_free(answer);
}

static void on_offer_set(GstPromise *promise, gpointer data) {
  (void)data;
  gst_promise_unref(promise);
  GstPromise *p = gst_promise_new_with_change_func(on_answer_created, NULL, NULL);
  g_signal_emit_by_name(webrtc, "create-answer", NULL, p);
}

static gboolean stdin_closed(GIOChannel *ch, GIOCondition cond, gpointer data) {
  (void)ch;
  (void)cond;
  (void)data;
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

static gboolean give_up(gpointer data) {
  (void)data;
  fprintf(stderr, "peer: time limit\n");
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  GString *offer = g_string_new(NULL);
  char line[4096];
  while (fgets(line, sizeof line, stdin)) {
    if (strcmp(line, ".\n") == 0 || strcmp(line, ".\r\n") == 0) break;
    g_string_append(offer, line);
  }
  GstSDPMessage *sdp = NULL;
  gst_sdp_message_new(&sdp);
  if (gst_sdp_message_parse_buffer((const guint8 *)offer->str, offer->len, sdp) != GST_SDP_OK) {
    fprintf(stderr, "peer: offer does not parse\n");
    return 2;
  }
  g_string_free(offer, TRUE);

  loop = g_main_loop_new(NULL, FALSE);
  pipeline = gst_pipeline_new("peer");
  webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (!webrtc) {
    fprintf(stderr, "peer: no webrtcbin\n");
    return 3;
  }
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, NULL);
  gst_bin_add(GST_BIN(pipeline), webrtc);
  /* libnice never gathers loopback by itself: hand it 127.0.0.1 and keep it off TCP. Reading the
   * property gives us our own reference. */
  GObject *ice = NULL;
  g_object_get(webrtc, "ice-agent", &ice, NULL);
  if (ice) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, NULL);
    g_object_unref(ice);
  }
  g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering), NULL);
  g_signal_connect(webrtc, "pad-added", G_CALLBACK(on_pad_added), NULL);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);

  GstWebRTCSessionDescription *desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  GstPromise *p = gst_promise_new_with_change_func(on_offer_set, NULL, NULL);
  g_signal_emit_by_name(webrtc, "set-remote-description", desc, p);
  gst_webrtc_session_description_free(desc);

  GIOChannel *in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, stdin_closed, NULL);
  g_timeout_add_seconds(60, give_up, NULL);
  g_main_loop_run(loop);

  gst_element_set_state(pipeline, GST_STATE_NULL);
  if (video_depay_src) gst_object_unref(video_depay_src);
  gst_object_unref(pipeline);
  g_io_channel_unref(in);
  g_main_loop_unref(loop);
  return 0;
}
