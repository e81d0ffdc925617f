// The framer on any byte stream: fed whole and fed in pieces cut where the input says, it gives
// the same records and the same screening outcome, and every record lies inside the stream.
#include "protocol/framer.h"
#include "protocol/records.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

namespace {

struct Outcome
{
    QList<QByteArray> records;
    int refusals = 0;
    int errors = 0;
    bool operator==(const Outcome&) const = default;
};

void take(dravion::Framer& framer, Outcome& outcome)
{
    while (auto frame = framer.next()) {
        switch (frame->kind) {
        case dravion::Framer::Kind::Record:
            if (frame->record.size() < dravion::HEAD_SIZE ||
                dravion::structInitOf(frame->record) != 0)
                std::abort();
            outcome.records << frame->record.toByteArray();
            break;
        case dravion::Framer::Kind::PasswordRefused:
            ++outcome.refusals;
            break;
        case dravion::Framer::Kind::ReaderError:
            ++outcome.errors;
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses the piece sizes (1 to 16 bytes, cycling through the stream).
    const uint8_t cuts = data[0];
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    dravion::Framer whole;
    Outcome wholeOutcome;
    whole.append(stream);
    take(whole, wholeOutcome);

    dravion::Framer pieces;
    Outcome piecesOutcome;
    qsizetype at = 0;
    for (int step = 0; at < stream.size(); ++step) {
        const qsizetype piece = 1 + ((cuts >> (step % 8)) & 0x0F);
        pieces.append(QByteArrayView(stream).sliced(at, std::min(piece, stream.size() - at)));
        take(pieces, piecesOutcome);
        at += piece;
    }

    if (!(wholeOutcome == piecesOutcome) || wholeOutcome.refusals + wholeOutcome.errors > 1)
        std::abort();
    // Records are the stream's own bytes, in order, none twice.
    qsizetype used = 0;
    for (const QByteArray& record : wholeOutcome.records) {
        if (stream.mid(used, record.size()) != record)
            std::abort();
        used += record.size();
    }
    return 0;
}
