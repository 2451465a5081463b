// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// A device that answers (rylutils respond): SFM requests matched against the rules of a file,
// each answered after its delay, or at a chosen rate not at all, late, spoiled by a fault, or
// with another identifier.
#ifndef RYLUTILS_TOOLS_RESPONDER_H
#define RYLUTILS_TOOLS_RESPONDER_H

#include "engine/telegram_text.h"
#include "engine/traffic_generator.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <array>
#include <optional>

namespace RylUtilsTools {

/** One line of a rules file: a request, its reply and how the reply goes wrong. */
struct ResponseRule
{
    int line = 0; ///< where the rule stands in its file, from 1
    TelegramPattern request;
    TelegramPattern reply;
    qint64 delayNs = 0; ///< delay=MS: after the request's last byte
    double noReply = 0; ///< no-reply=SHARE
    double late = 0; ///< late=SHARE[:MS]
    qint64 lateDelayNs = 0; ///< the late reply's delay (default: delay + 100 ms)
    double spoil = 0; ///< spoil=SHARE[:KIND]
    FaultKind spoilKind = FaultKind::Checksum;
    double wrongId = 0; ///< wrong-id=SHARE[:ID]
    unsigned int wrongIdTo = 0; ///< the identifier a wrong reply carries (default: the reply's + 1)
};

/**
 * Reads a rules file: one rule per line, "REQUEST REPLY [OPTION...]" separated by white space,
 * blank lines and '#' lines skipped. The first rule that matches a request answers it. Returns
 * nullopt with @p error set ("LINE: ...") for a bad line or a file without rules.
 */
std::optional<QList<ResponseRule>> parseResponseRules(const QString &text, QString *error);

/** What the responder does with one request. */
struct Response
{
    enum Outcome : quint8 {
        Reply, ///< the reply, after the rule's delay
        NoReply, ///< nothing
        Late, ///< the reply, after the late delay
        Spoiled, ///< the reply with a fault, after the rule's delay
        WrongId, ///< the reply with another identifier, after the rule's delay
        Unmatched, ///< no rule matched: nothing
    };
    static constexpr int OUTCOME_COUNT = 6;
    Outcome outcome = Unmatched;
    const ResponseRule *rule = nullptr;
    qint64 delayNs = 0;
    TrafficPiece reply; ///< empty for NoReply and Unmatched; fault set for Spoiled
};

/** The name of @p outcome in summaries and comments: "reply", "no-reply", ... */
const char *responseOutcomeName(Response::Outcome outcome) noexcept;

/** Answers requests by rules, with its own random sequence: the same seed, the same answers. */
class Responder
{
public:
    Responder(QList<ResponseRule> rules, quint64 seed,
        qsizetype maximumFrameSize = RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE);

    /** The response to @p request; a reply's bytes are meant for stream offset @p replyOffset. */
    Response answer(const RylUtils::SfmMessage &request, qint64 replyOffset);

    /** Responses so far by outcome. */
    [[nodiscard]] const std::array<qint64, Response::OUTCOME_COUNT> &counts() const noexcept { return m_counts; }

private:
    QList<ResponseRule> m_rules;
    SplitMix64 m_random;
    TrafficGenerator m_spoiler;
    std::array<qint64, Response::OUTCOME_COUNT> m_counts {};
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_RESPONDER_H
