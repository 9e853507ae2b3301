/*
 * Judges an encoded stream by decoding it with ffmpeg and mpeg2dec and comparing both results with
 * a list of expected pictures. ExpectedFromHost builds that list in display order; JudgeStream
 * walks the list and both decodes by one index, so it stops early unless the three counts agree.
 * Sample differences gather per picture type, while luma PSNR goes into a list that QualityDrops
 * examines at the end. The expected pictures point into the host stream and the sources, so both
 * must outlive the judging.
 */
#include "support/stream_judge.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "support/scratch_dir.h"

namespace mpeg1enc::testing {

namespace {

// ffmpeg's raw-video muxer notes the decode timestamps it guesses for an
// elementary stream without a container (an anchor coded ahead of a B
// picture at the end draws it); that is no decoding error.
std::string DecodingErrors(const std::string& errors) {
    std::istringstream in(errors);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.find("non monotonically increasing dts to muxer") == std::string::npos) kept += line + "\n";
    return kept;
}

// Repeats are excluded, so the anchor searches step past them to a picture that was really coded.
bool IsAnchor(const PictureQuality& q) { return !q.repeat && (q.type == 'I' || q.type == 'P'); }

}  // namespace

double LumaPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Planes of different length are compared over their common part only.
    const std::size_t n = std::min(a.size(), b.size());
    double sse = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sse += d * d;
    }
    // Equal planes would divide by zero below, so they get a finite value. For scale, a mean
    // square error of 1 gives about 48.1 dB.
    if (sse == 0 || n == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sse);
}

std::vector<ExpectedPicture> ExpectedFromHost(const HostStream& stream, const std::vector<YuvPicture>& shown) {
    // Display order is the order of the pictures sent; a coded picture is
    // shown once more for each skipped picture after it (a repeated input,
    // or the periods of a rate coded at a multiple).
    std::vector<std::size_t> order(stream.coded.size());
    // Indices are sorted instead of the records, so that k still finds the matching entry in
    // stream.packets.
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return stream.coded[a].display < stream.coded[b].display; });
    std::vector<ExpectedPicture> out;
    for (const std::size_t k : order) {
        const CodedPictureRecord& r = stream.coded[k];
        // A record with repeat 2 gives three entries: the first with repeat false, the other two
        // with it true.
        for (int32_t n = 0; n <= r.repeat; ++n) {
            ExpectedPicture e;
            e.type = r.type;
            e.repeat = n > 0;
            e.intended = r.intended.width > 0 ? &r.intended : nullptr;
            e.quantiser = k < stream.packets.size() ? stream.packets[k].average_quantiser : 0.f;
            const std::size_t at = static_cast<std::size_t>(r.display);
            e.source = at < shown.size() ? &shown[at] : nullptr;
            out.push_back(e);
        }
    }
    return out;
}

std::vector<std::string> QualityDrops(const std::vector<PictureQuality>& pictures, double margin) {
    std::vector<std::string> drops;
    const double kCeiling = 48.0;
    const int n = static_cast<int>(pictures.size());
    for (int i = 0; i < n; ++i) {
        const PictureQuality& q = pictures[static_cast<std::size_t>(i)];
        if (q.repeat || q.type == 'I') continue;
        // At the rate controller's ceiling (28) a starved picture also loses
        // trailing coefficients: poor by design, not mispredicted.
        if (q.quantiser >= 27.5f) continue;
        // A B picture is judged against the anchors it is predicted from; a
        // P picture against the P pictures around it, since an I picture of
        // synthetic content can be near perfect where no prediction is.
        const bool againstIntra = q.type == 'B';
        double floor = kCeiling;
        float anchorQ = 0;
        bool found = false;
        // Looks backwards, then forwards, taking at most one anchor on each side. The floor ends
        // as the lower of the two, and anchorQ comes from the same picture.
        for (int step : {-1, 1}) {
            for (int k = i + step; k >= 0 && k < n; k += step) {
                const PictureQuality& a = pictures[static_cast<std::size_t>(k)];
                if (!IsAnchor(a)) continue;
                if (a.type == 'I' && !againstIntra) break;
                const double level = std::min(a.psnr, kCeiling);
                if (!found || level < floor) {
                    floor = level;
                    anchorQ = a.quantiser;
                }
                found = true;
                break;
            }
        }
        if (!found) continue;
        double allowance = margin;
        // Quantiser 16 against 8 adds 20 * log10(2), about 6 dB, so a margin of 6 tolerates a drop
        // of about 12. An unknown quantiser (0) adds nothing.
        if (q.quantiser > 0 && anchorQ > 0 && q.quantiser > anchorQ) allowance += 20.0 * std::log10(q.quantiser / anchorQ);
        const double level = std::min(q.psnr, kCeiling);
        if (level < floor - allowance) {
            std::ostringstream s;
            s.precision(3);
            s << q.type << " picture " << i << " decodes at " << q.psnr << " dB, more than " << allowance
              << " dB below the anchors around it (" << floor << " dB; quantiser " << q.quantiser << " against "
              << anchorQ << ")";
            drops.push_back(s.str());
        }
    }
    return drops;
}

double Judgement::PsnrOf(char type) const {
    double sum = 0;
    int n = 0;
    for (const PictureQuality& q : quality)
        if (!q.repeat && q.type == type) {
            sum += q.psnr;
            ++n;
        }
    // A type that does not occur gives 0 instead of a division by zero.
    return n ? sum / n : 0.0;
}

Judgement JudgeStream(const std::vector<uint8_t>& bytes, int32_t width, int32_t height,
                      const std::vector<ExpectedPicture>& expected, const JudgeLimits& limits) {
    Judgement j;
    auto fail = [&](const std::string& what) { j.failures.push_back(what); };
    ScratchDir dir;
    const std::string path = dir / "s.m1v";
    if (!WriteFile(path, bytes)) {
        fail("cannot write " + path);
        return j;
    }
    j.ff = DecodeWithFfmpeg(path, width, height);
    j.lm = DecodeWithMpeg2dec(path, width, height);
    const DecodeResult& ff = j.ff;
    const DecodeResult& lm = j.lm;
    if (!ff.ran || ff.exitCode != 0 || !DecodingErrors(ff.errors).empty())
        fail("ffmpeg: exit " + std::to_string(ff.exitCode) + ": " + ff.errors);
    if (!lm.ran || lm.exitCode != 0) fail("mpeg2dec: exit " + std::to_string(lm.exitCode) + ": " + lm.errors);
    const std::size_t n = expected.size();
    if (ff.pictures.size() != n) fail("ffmpeg decoded " + std::to_string(ff.pictures.size()) + " pictures of " + std::to_string(n));
    if (lm.pictures.size() != n) fail("mpeg2dec decoded " + std::to_string(lm.pictures.size()) + " pictures of " + std::to_string(n));
    // The loop below indexes both decodes by i, so a wrong count has to end the judging here. The
    // quality list then stays empty.
    if (ff.pictures.size() != n || lm.pictures.size() != n) return j;

    for (std::size_t i = 0; i < n; ++i) {
        const ExpectedPicture& e = expected[i];
        if (e.intended) {
            PictureDifference& d = e.type == 'I' ? j.i : e.type == 'P' ? j.p : j.b;
            // Both decodes go into one accumulator, so the limits below apply to the pooled result
            // and not to either decoder alone.
            d.Add(ff.pictures[i], *e.intended);
            d.Add(lm.pictures[i], *e.intended);
        }
        if (e.type == 'B') {
            PictureDifference between;
            between.Add(ff.pictures[i], lm.pictures[i]);
            // Recorded for the caller; no limit is applied to it here.
            j.bBetweenDecoders = std::max(j.bBetweenDecoders, between.maxAbs);
        }
        PictureQuality q;
        q.type = e.type;
        q.repeat = e.repeat;
        q.quantiser = e.quantiser;
        q.psnr = e.source ? LumaPsnr(ff.pictures[i].y, e.source->y) : 0.0;
        j.quality.push_back(q);
    }
    // With no compared picture of a type the total is 0, which has to read as no difference.
    auto meanSquare = [](const PictureDifference& d) { return d.total ? d.sse / static_cast<double>(d.total) : 0.0; };
    if (j.i.maxAbs > limits.maxI) fail("I pictures differ from the reconstruction by " + std::to_string(j.i.maxAbs));
    if (j.i.Share() > limits.shareI) fail("I pictures: " + std::to_string(j.i.Share()) + "% of samples differ");
    for (const auto& [name, d] : {std::pair<const char*, const PictureDifference*>{"P", &j.p}, {"B", &j.b}}) {
        if (d->maxAbs > limits.maxPredicted)
            fail(std::string(name) + " pictures differ from what the encoder coded by " + std::to_string(d->maxAbs));
        if (meanSquare(*d) > limits.meanSquarePredicted)
            fail(std::string(name) + " pictures: mean square difference " + std::to_string(meanSquare(*d)));
    }
    // A picture without a source has a PSNR of 0, which says nothing about its quality, so the
    // check depends on sources being given.
    if (limits.checkQuality && !expected.empty() && expected.front().source)
        for (const std::string& drop : QualityDrops(j.quality, limits.qualityMargin)) fail(drop);
    return j;
}

}  // namespace mpeg1enc::testing
