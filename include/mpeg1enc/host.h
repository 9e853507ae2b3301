/* mpeg1enc host API: a display-order encoder for programs that embed it.
 *
 * The host plans the stream (GOP structure, coded order, reference flags,
 * scene cuts, repeated pictures), measures every picture for the rate
 * controller and hands back coded pictures as packets in coded order:
 *
 *     Mpeg1encSettings s;
 *     mpeg1enc_default_settings(&s);
 *     mpeg1enc_apply_preset(&s, "vcd-pal");
 *     Mpeg1encContext* c;
 *     char why[256];
 *     if (mpeg1enc_open(&c, &s, why, sizeof why) != MPEG1ENC_OK) fail(why);
 *     for each picture in display order:
 *         mpeg1enc_send_picture(c, &picture);
 *         while (mpeg1enc_receive_packet(c, &packet) == MPEG1ENC_OK) write(packet);
 *     mpeg1enc_send_picture(c, NULL);                  -- flush
 *     while (mpeg1enc_receive_packet(c, &packet) == MPEG1ENC_OK) write(packet);
 *     mpeg1enc_close(&c);
 *
 * Every context is independent: no state is shared between contexts, so
 * two encoders may run on two threads at once.  One context must not be
 * used by two threads at the same time.
 *
 * With threads (the "threads" setting) a context codes on threads of its
 * own: send copies the picture and returns while earlier pictures are
 * coded, so receive may answer MPEG1ENC_AGAIN where one thread would have
 * had a packet, and a failure of the coding shows at the next send.  Send
 * waits when the pictures ahead of the coding are enough to keep it busy;
 * the flush waits until every picture is coded.  Close stops the threads
 * at once, also in the middle of a stream.
 */
#ifndef MPEG1ENC_HOST_H
#define MPEG1ENC_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes. */
enum {
    MPEG1ENC_OK = 0,
    MPEG1ENC_AGAIN = 1,            /* receive: no packet yet, send more pictures */
    MPEG1ENC_EOF = 2,              /* receive: flushed and every packet taken */
    MPEG1ENC_ERROR_INVALID = -1,   /* a bad setting or argument (message says which) */
    MPEG1ENC_ERROR_MEMORY = -2,
    MPEG1ENC_ERROR_STATE = -3      /* e.g. a picture sent after the flush */
};

/* Picture-rate policy for rates MPEG-1 cannot signal. */
enum {
    MPEG1ENC_RATE_EXACT = 0,       /* refuse a rate that is not signalable or an integer fraction of one */
    MPEG1ENC_RATE_DECIMATE = 1     /* code every other picture of 50, 59.94, 60, 48 ... pictures/s */
};

enum {
    MPEG1ENC_ASPECT_4_3 = 0,
    MPEG1ENC_ASPECT_16_9 = 1,
    MPEG1ENC_ASPECT_SQUARE = 2     /* square pixels (pel_aspect_ratio 1.0) */
};

enum {
    MPEG1ENC_MODE_MOTION = 0,      /* motion-compensated P and B pictures */
    MPEG1ENC_MODE_STILL = 2,       /* every picture a size-limited still; bit_rate is the bits per picture */
    MPEG1ENC_MODE_ZERO_MOTION = 10 /* P and B pictures without motion vectors */
};

#define MPEG1ENC_SEARCH_AUTO (-1)  /* search level chosen from the measured load */
#define MPEG1ENC_REPEATS_AUTO (-1) /* detect_repeats: by the coding and the stream (see there) */
#define MPEG1ENC_GOP_AUTO (-1)     /* gop_length: by the coding (see there) */

/* Which decisions code the pictures: the encoder's original ones, or
 * enhanced ones that spend the bits better.  0 takes the library's default. */
enum {
    MPEG1ENC_CODING_DEFAULT = 0,
    MPEG1ENC_CODING_CLASSIC = 1,
    MPEG1ENC_CODING_ENHANCED = 2
};

typedef struct Mpeg1encSettings {
    int32_t width, height;         /* 1..4095; padded internally to whole macroblocks */
    int32_t rate_num, rate_den;    /* input picture rate, e.g. 25/1, 30000/1001; a whole fraction of a
                                      signalable rate (15, 12.5, 10 ...) is coded at that rate with
                                      skipped pictures between, and then without B pictures */
    int32_t rate_policy;           /* MPEG1ENC_RATE_* */
    int32_t aspect;                /* MPEG1ENC_ASPECT_* */
    int32_t bit_rate;              /* bits per second, CBR; 0 for fixed quantisers.  With the enhanced
                                      coding (and not low_delay) a stream whose pictures came out short
                                      of the rate ends with zero stuffing ahead of the end code, as far
                                      as the decoder buffer allows, so that it holds the rate over its
                                      length */
    int32_t vbv_buffer_size;       /* bits, rounded up to 16384-bit units; 0 for the size the encoder
                                      derives ("vbv" key: bytes, k = 1024, so "40k" and "40KiB" are
                                      327680 bits, as is "327680bit"; a bare number under 2048
                                      bytes is refused as meant in another unit) */
    int32_t qscale_i, qscale_p, qscale_b; /* 1..31: fixed quantisers, or the start under CBR */
    int32_t gop_length;            /* coded pictures per GOP in display order, 1..35, or up to 600
                                      with the enhanced coding; MPEG1ENC_GOP_AUTO (the default): 18
                                      with the enhanced coding, 12 with the classic */
    int32_t b_frames;              /* B pictures between anchors, 0..34 and below gop_length */
    int32_t closed_gop;            /* 1: no B picture refers across a GOP start */
    int32_t search_level;          /* -2..8 or MPEG1ENC_SEARCH_AUTO */
    int32_t coding_mode;           /* MPEG1ENC_MODE_* */
    int32_t scene_cut;             /* 1: start a new GOP with an I picture at a scene cut */
    int32_t detect_repeats;        /* 1: code repeated input pictures as skipped pictures, which count
                                      in the GOP as pictures; 0: code them as any picture;
                                      MPEG1ENC_REPEATS_AUTO (the default): 1 with the enhanced coding
                                      of a stored stream (not low_delay, constrained or
                                      web_player_safe), else 0 */
    int32_t constrained;           /* 1: refuse settings outside the constrained parameters (VCD) */
    int32_t threads;               /* 0: automatic (the machine's cores, at most 4); 1: everything on the
                                      caller's thread; N (up to 64): one thread codes while N - 1 analyse
                                      the pictures ahead.  The stream is the same for every count, except
                                      under MPEG1ENC_SEARCH_AUTO, whose level follows the measured coding
                                      time and so differs from run to run anyway.  (Formerly reserved[0].) */
    int32_t coding;                /* MPEG1ENC_CODING_* ("coding" key: classic or enhanced).
                                      (Formerly reserved[1].) */
    int32_t rd;                    /* 1: enhanced P and B macroblocks choose by rate and
                                      distortion, and levels are weighed at scale 1 too ("rd"
                                      key; slower; the "best" preset).  (Formerly reserved[2].) */
    int32_t pel_aspect_code;       /* 0: pel_aspect_ratio from aspect and the size; 1..14: this code
                                      ("pel_aspect" key), whatever aspect says.  (Formerly reserved[3].) */
    int32_t web_player_safe;       /* 1: streams that web players (JSMpeg) decode exactly: macroblock
                                      stuffing where they would miss a picture's last macroblock
                                      ("web_player_safe" key; the jsmpeg preset).  (Formerly reserved[4].) */
    int32_t low_delay;             /* 1: for live use ("low_delay" key): each packet can be received as
                                      soon as its picture is coded, and with threads a send returns once
                                      its picture is coded; the sequence end code then comes at the flush
                                      in a packet of its own, of type 'E', 4 bytes, display_index -1.
                                      0: the newest packet waits for the next one or the flush, which
                                      puts the end code into it.  (Formerly reserved[5].) */
    int32_t expected_pictures;     /* 0: unknown; N: the input pictures the caller expects to send
                                      ("expected_pictures" key).  Under CBR the enhanced coding then
                                      plans the last pictures to bring the decoder buffer back to where
                                      the stream started, so that the stream holds its rate over its
                                      length.  Only a plan: more or fewer pictures may come.
                                      (Formerly reserved[6].) */
    int32_t reserved[25];          /* zero; room for later settings */
} Mpeg1encSettings;

typedef struct Mpeg1encPicture {
    const uint8_t* data[3];        /* Y, Cb, Cr; chroma ((w + 1) / 2) x ((h + 1) / 2) */
    ptrdiff_t stride[3];
    int64_t pts;                   /* caller's timestamp, returned on the packet */
} Mpeg1encPicture;

typedef struct Mpeg1encPacket {
    const uint8_t* data;           /* valid until the next receive or close */
    size_t size;                   /* the first packet carries the sequence header, the last the end code */
    char type;                     /* 'I', 'P' or 'B'; 'E': the sequence end code alone (low_delay) */
    int32_t temporal_reference;
    int64_t display_index;         /* index of the input picture in display order */
    int64_t coded_index;           /* index of the packet in coded order */
    int64_t pts;                   /* the input picture's pts */
    int64_t dts;                   /* decoding time in picture periods of the coded rate: the periods
                                      (skipped pictures included) coded before this picture, minus 1
                                      when the stream has B pictures */
    int32_t repeat_count;          /* skipped pictures coded after this one */
    float average_quantiser;
    int32_t vbv_delay;             /* 90 kHz ticks, 0xFFFF when not rate controlled */
    double vbv_fullness;           /* modelled decoder buffer fullness after the picture, 0..1 */
    int32_t vbv_error;             /* 0; MPEG1ENC_VBV_UNDERFLOW or MPEG1ENC_VBV_OVERFLOW when the decoder
                                      buffer the stream describes (its bit rate, buffer size and
                                      vbv_delay) fails at this packet's picture: the stream breaks its
                                      own VBV, which the encoder should never let happen */
    int32_t reserved[7];
} Mpeg1encPacket;

#define MPEG1ENC_VBV_UNDERFLOW 1 /* the picture was not all in the buffer when decoded */
#define MPEG1ENC_VBV_OVERFLOW 2  /* the buffer had to hold more than its size */

typedef struct Mpeg1encContext Mpeg1encContext;

const char* mpeg1enc_version(void);

/* 352x288, 25/1, 4:3, 1150 kbit/s CBR, GOP auto (18 enhanced, 12 classic) with 2 B pictures, open GOPs,
 * search level 7, motion-compensated, scene cuts on, threads automatic. */
void mpeg1enc_default_settings(Mpeg1encSettings* settings);

/* "vcd-pal", "vcd-ntsc", "jsmpeg", "fast", "best".  Returns MPEG1ENC_OK or
 * MPEG1ENC_ERROR_INVALID for an unknown name. */
int mpeg1enc_apply_preset(Mpeg1encSettings* settings, const char* name);

/* One setting by key and text value, as the command line gives them (for
 * example "bitrate" "1150k", "size" "720x576", "fps" "30000/1001",
 * "qscale" "4,6,8", "preset" "vcd-pal").  On error returns
 * MPEG1ENC_ERROR_INVALID and writes a message naming the key. */
int mpeg1enc_parse_setting(Mpeg1encSettings* settings, const char* key, const char* value,
                           char* error, size_t error_size);

/* Validates every setting; on error writes which one is wrong and why. */
int mpeg1enc_open(Mpeg1encContext** context, const Mpeg1encSettings* settings,
                  char* error, size_t error_size);

/* Sends the next picture in display order, or NULL to flush.  The planes
 * are copied before it returns. */
int mpeg1enc_send_picture(Mpeg1encContext* context, const Mpeg1encPicture* picture);

/* Zero-copy input: instead of planes for send to copy, the caller writes
 * the next picture straight into the frame buffer it will be coded from.
 *
 *     Mpeg1encPictureBuffer b;
 *     mpeg1enc_get_picture_buffer(c, &b);        -- lends the buffer
 *     write Y, Cb, Cr through b.data and b.stride;
 *     mpeg1enc_send_picture_buffer(c, pts);      -- sends it, as send would
 *
 * The planes hold width x height luminance and ((w + 1) / 2) x ((h + 1) / 2)
 * samples of each chrominance; the samples past them (the padding to whole
 * macroblocks) are the encoder's and are rewritten at send.  Getting the
 * buffer again before sending it gives the same buffer, its samples as the
 * caller left them.  After mpeg1enc_send_picture_buffer the buffer is no
 * longer the caller's.  Both kinds of send may be mixed: mpeg1enc_send_picture
 * leaves a lent buffer lent, and a picture the picture-rate policy drops
 * leaves the buffer lent for the next one.  The stream is the same as with
 * mpeg1enc_send_picture. */
typedef struct Mpeg1encPictureBuffer {
    uint8_t* data[3];              /* Y, Cb, Cr */
    ptrdiff_t stride[3];           /* bytes between rows (the padded widths) */
    int32_t reserved[8];
} Mpeg1encPictureBuffer;

/* MPEG1ENC_OK with the planes, or MPEG1ENC_ERROR_STATE after the flush or
 * a failure (MPEG1ENC_ERROR_MEMORY when no buffer can be had). */
int mpeg1enc_get_picture_buffer(Mpeg1encContext* context, Mpeg1encPictureBuffer* buffer);

/* Sends the lent buffer as the next picture in display order with this pts;
 * MPEG1ENC_ERROR_STATE when no buffer is lent. */
int mpeg1enc_send_picture_buffer(Mpeg1encContext* context, int64_t pts);

/* MPEG1ENC_OK with a packet, MPEG1ENC_AGAIN or MPEG1ENC_EOF. */
int mpeg1enc_receive_packet(Mpeg1encContext* context, Mpeg1encPacket* packet);

/* The message of the last failed call on this context. */
const char* mpeg1enc_last_error(const Mpeg1encContext* context);

void mpeg1enc_close(Mpeg1encContext** context);

#ifdef __cplusplus
}
#endif

#endif
