// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "engine/responder.h"

#include "process/cli.h"

#include <QtCore/QRegularExpression>

#include <cmath>
#include <utility>

namespace RylUtilsTools {

namespace {

constexpr qint64 NS_PER_MS = 1000000;
constexpr qint64 DEFAULT_LATE_NS = 100 * NS_PER_MS;

const char *const OUTCOME_NAMES[Response::OUTCOME_COUNT]
    = {"reply", "no-reply", "late", "spoiled", "wrong-id", "unmatched"};

std::optional<qint64> milliseconds(QStringView text)
{
    bool ok = false;
    const double ms = text.toDouble(&ok);
    if (!ok || !std::isfinite(ms) || ms < 0 || ms > 3.6e6)
        return std::nullopt;
    return std::llround(ms * double(NS_PER_MS));
}

} // namespace

std::optional<QList<ResponseRule>> parseResponseRules(const QString &text, QString *error)
{
    QList<ResponseRule> rules;
    const QStringList lines = text.split(QLatin1Char('\n'));
    static const QRegularExpression space(QStringLiteral("\\s+"));
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QString line = lines[n].trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const auto fail = [&](const QString &what) {
            *error = QStringLiteral("%1: %2").arg(n + 1).arg(what);
            return std::nullopt;
        };
        const QStringList words = line.split(space);
        if (words.size() < 2)
            return fail(QStringLiteral("a rule is REQUEST REPLY [OPTION...]"));
        ResponseRule rule;
        rule.line = int(n + 1);
        QString why;
        const auto request = parseTelegramPattern(words[0], &why);
        const auto reply = request ? parseTelegramPattern(words[1], &why) : std::nullopt;
        if (!reply)
            return fail(why);
        if (reply->anyPayload)
            return fail(QStringLiteral("the reply '%1' needs its payload: ID#DATA, ID# or ID#R").arg(words[1]));
        rule.request = *request;
        rule.reply = *reply;
        rule.wrongIdTo = (reply->id + 1) & MAXIMUM_ID;
        bool lateDelayGiven = false;
        for (qsizetype w = 2; w < words.size(); ++w) {
            const QString &word = words[w];
            const qsizetype equals = word.indexOf(QLatin1Char('='));
            const QStringView key = QStringView(word).first(equals < 0 ? 0 : equals);
            const QStringView value = QStringView(word).sliced(equals < 0 ? word.size() : equals + 1);
            const qsizetype colon = value.indexOf(QLatin1Char(':'));
            const QStringView first = colon < 0 ? value : value.first(colon);
            const QStringView second = colon < 0 ? QStringView() : value.sliced(colon + 1);
            std::optional<double> rate;
            if (key == u"delay") {
                const auto ms = milliseconds(value);
                if (!ms)
                    return fail(QStringLiteral("'%1': delay=MS takes milliseconds from 0 to 3600000").arg(word));
                rule.delayNs = *ms;
                continue;
            }
            if (key == u"no-reply" || key == u"late" || key == u"spoil" || key == u"wrong-id")
                rate = parseShare(first);
            if (!rate)
                return fail(QStringLiteral("'%1' is none of delay=MS, no-reply=SHARE, late=SHARE[:MS], "
                                           "spoil=SHARE[:KIND], wrong-id=SHARE[:ID] (SHARE: 0.1 or 10%)")
                                .arg(word));
            if (key == u"no-reply") {
                if (!second.isEmpty())
                    return fail(QStringLiteral("'%1': no-reply=SHARE takes nothing more").arg(word));
                rule.noReply = *rate;
            } else if (key == u"late") {
                rule.late = *rate;
                if (!second.isEmpty()) {
                    const auto ms = milliseconds(second);
                    if (!ms)
                        return fail(QStringLiteral("'%1': late=SHARE:MS takes milliseconds").arg(word));
                    rule.lateDelayNs = *ms;
                    lateDelayGiven = true;
                }
            } else if (key == u"spoil") {
                rule.spoil = *rate;
                if (!second.isEmpty()) {
                    const auto kind = faultKindFromName(second);
                    if (!kind)
                        return fail(QStringLiteral("'%1': unknown fault kind '%2'").arg(word, second));
                    rule.spoilKind = *kind;
                }
            } else {
                rule.wrongId = *rate;
                if (!second.isEmpty()) {
                    const auto id = parseTelegramPattern(second, &why);
                    if (!id || !id->anyPayload)
                        return fail(QStringLiteral("'%1': wrong-id=SHARE:ID takes a hex identifier").arg(word));
                    rule.wrongIdTo = id->id;
                }
            }
        }
        if (!lateDelayGiven)
            rule.lateDelayNs = rule.delayNs + DEFAULT_LATE_NS;
        if (rule.noReply + rule.late + rule.spoil + rule.wrongId > 1 + 1e-9)
            return fail(QStringLiteral("the shares add up to more than 1"));
        rules += rule;
    }
    if (rules.isEmpty()) {
        *error = QStringLiteral("no rules");
        return std::nullopt;
    }
    return rules;
}

const char *responseOutcomeName(Response::Outcome outcome) noexcept
{
    return OUTCOME_NAMES[outcome];
}

namespace {

TrafficSettings spoilerSettings(quint64 seed, qsizetype maximumFrameSize)
{
    TrafficSettings settings;
    settings.seed = seed ^ 0x5350'4F49'4C45'5253ULL; // a sequence of its own
    settings.maximumFrameSize = maximumFrameSize;
    return settings;
}

} // namespace

Responder::Responder(QList<ResponseRule> rules, quint64 seed, qsizetype maximumFrameSize)
    : m_rules(std::move(rules))
    , m_random(seed)
    , m_spoiler(spoilerSettings(seed, maximumFrameSize))
{
}

Response Responder::answer(const RylUtils::SfmMessage &request, qint64 replyOffset)
{
    Response response;
    for (const ResponseRule &rule : std::as_const(m_rules)) {
        if (rule.request.matches(request)) {
            response.rule = &rule;
            break;
        }
    }
    if (!response.rule) {
        ++m_counts[Response::Unmatched];
        return response;
    }
    const ResponseRule &rule = *response.rule;
    // One draw decides, so that the shares hold each on its own.
    const double draw = m_random.unit();
    double edge = rule.noReply;
    if (draw < edge)
        response.outcome = Response::NoReply;
    else if (draw < (edge += rule.late))
        response.outcome = Response::Late;
    else if (draw < (edge += rule.spoil))
        response.outcome = Response::Spoiled;
    else if (draw < (edge += rule.wrongId))
        response.outcome = Response::WrongId;
    else
        response.outcome = Response::Reply;
    ++m_counts[response.outcome];
    if (response.outcome == Response::NoReply)
        return response;
    response.delayNs = response.outcome == Response::Late ? rule.lateDelayNs : rule.delayNs;
    QByteArray payload = rule.reply.bytes;
    for (qsizetype i = 0; i < payload.size(); ++i) {
        if (rule.reply.anyBits[i] != 0)
            payload[i] = char((payload[i] & ~rule.reply.anyBits[i]) | (char(m_random.below(256)) & rule.reply.anyBits[i]));
    }
    const unsigned int id = response.outcome == Response::WrongId ? rule.wrongIdTo : rule.reply.id;
    const QByteArray content = TrafficGenerator::sfmContent(id, rule.reply.rtr, payload);
    response.reply.offset = replyOffset;
    response.reply.id = id;
    response.reply.bytes = sfmTelegram(id, rule.reply.rtr, payload);
    if (response.outcome == Response::Spoiled)
        m_spoiler.spoil(response.reply, content, rule.spoilKind);
    return response;
}

} // namespace RylUtilsTools
