-- SPDX-FileCopyrightText: The RylUtilsCore authors
-- SPDX-License-Identifier: MIT
--
-- Wireshark dissector for serial-line recordings written by RylUtilsCore's PcapngWriter (and by
-- the rylutils tool): pcapng files of link type 252 (exported PDUs), one packet per segment of
-- the line's byte stream. The packet's exported-PDU tags name the dissector, "rylutils.sfm" or
-- "rylutils.esc", carry the direction (P2P direction: 1 received, 0 sent) and the kind of
-- segment (tag 32: 0 telegram, 1 outside a frame, 2 interrupted, 3 too long, 4 incomplete).
--
-- Enable it for one run:     tshark -X lua_script:rylutils.lua -r line.pcapng
--                            wireshark -X lua_script:rylutils.lua line.pcapng
-- or for good: link it into ~/.local/lib/wireshark/plugins/.
--
-- Decoding follows the library's decoders step by step, and a rejected telegram gets the
-- decoder's own error text, in the same order of checks:
--   SFM: fewer than 6 bytes, frame (STX ... ETX), unmasking, check byte, at least 3 bytes left,
--        length byte equal to the payload size; a rejected telegram still shows the identifier
--        its header names (rylutils.identifier), as the decoder gives it;
--   ESC: frame, unmasking, the check byte dropped unverified; a telegram that differs from what
--        the encoder writes for its payload is flagged "not in the encoder's form", as
--        `rylutils scan --esc` does.

local STX, ETX, SUBST = 0x02, 0x03, 0x80
local UNMASK = { [0x82] = 0x02, [0x83] = 0x03, [0x91] = 0x11, [0x93] = 0x13, [0x00] = 0x80 }
local MASKABLE = { [0x02] = 0x82, [0x03] = 0x83, [0x11] = 0x91, [0x13] = 0x93, [0x80] = 0x00 }

local ERROR_MINIMUM_SIZE = "Can't convert an QByteArray that hasn't the minimum size!"
local ERROR_FRAMING = "Framing Error"
local ERROR_CHECKSUM = "Checksum error"
local ERROR_TOO_SHORT = "Telegram too short"
local ERROR_LENGTH = "Telegram length does not match"
local CHECK_ENCODER_FORM = "not in the encoder's form"

local REASONS = { [1] = "outside-frame", [2] = "interrupted", [3] = "too-long", [4] = "incomplete" }

-- Loaded once: Wireshark finds the dissector in its plugin folder, where the package installs it,
-- and -X lua_script: may name it as well; the second load finds the protocol taken and stops.
local registered, rylutils = pcall(Proto, "rylutils", "RylUtils serial line")
if not registered then
    return
end

local f = {
    kind = ProtoField.string("rylutils.kind", "Kind", base.ASCII,
        "telegram, error (a telegram the decoder rejects), discarded, or note (no bytes: a packet comment)"),
    reason = ProtoField.string("rylutils.reason", "Discarded because", base.ASCII,
        "outside-frame, interrupted, too-long or incomplete"),
    direction = ProtoField.string("rylutils.direction", "Direction", base.ASCII, "in (received) or out (sent)"),
    offset = ProtoField.uint64("rylutils.offset", "Stream offset", base.DEC,
        nil, nil, "Offset of the first byte in the line's stream"),
    size = ProtoField.uint32("rylutils.size", "Size", base.DEC),
    content = ProtoField.bytes("rylutils.content", "Content (unmasked)", base.SPACE),
    identifier = ProtoField.uint16("rylutils.identifier", "Identifier", base.HEX),
    rtr = ProtoField.bool("rylutils.rtr", "Remote request"),
    length = ProtoField.uint8("rylutils.length", "Length", base.DEC),
    payload = ProtoField.bytes("rylutils.payload", "Payload", base.SPACE),
    checksum = ProtoField.uint8("rylutils.checksum", "Check byte", base.HEX),
    error = ProtoField.string("rylutils.error", "Error", base.ASCII, "The decoder's error text"),
    check = ProtoField.string("rylutils.check", "Check", base.ASCII, "A check of the tool's own (ESC)"),
}
rylutils.fields = { f.kind, f.reason, f.direction, f.offset, f.size, f.content, f.identifier, f.rtr,
    f.length, f.payload, f.checksum, f.error, f.check }

local e = {
    rejected = ProtoExpert.new("rylutils.rejected", "Telegram rejected", expert.group.MALFORMED,
        expert.severity.ERROR),
    discarded = ProtoExpert.new("rylutils.discarded", "Bytes discarded", expert.group.SEQUENCE,
        expert.severity.WARN),
    check = ProtoExpert.new("rylutils.not_encoder_form", "Not in the encoder's form", expert.group.PROTOCOL,
        expert.severity.WARN),
}
rylutils.experts = { e.rejected, e.discarded, e.check }

rylutils.prefs.max_frame = Pref.uint("Maximum frame size", 520,
    "The recorder's largest frame, STX and ETX included (shown for frames discarded as too long)")

local kind_field = Field.new("exported_pdu.dis_table_val")
local section_field = Field.new("frame.section_number")
local interface_field = Field.new("frame.interface_id")
local interface_name_field = Field.new("frame.interface_name")
local comment_field = Field.new("frame.comment")

-- Stream offsets: the packets of one section, interface, direction and protocol, joined, are a
-- stream, as `rylutils scan` and the library's reader count them; each section (of files joined
-- with cat) starts its streams again at 0.
local offsets = {}
local next_offset = {}
function rylutils.init()
    offsets = {}
    next_offset = {}
end

local function hex(bytes)
    local parts = {}
    for i = 1, #bytes do
        parts[i] = string.format("%02x", bytes[i])
    end
    return table.concat(parts, " ")
end

local function checksum(bytes, from, to)
    local sum = 0
    for i = from, to do
        sum = (sum + bytes[i]) % 256
    end
    return 255 - sum
end

-- The decoders' unmasking: a pair with an unknown second byte and a lone SUBST at the end are
-- dropped.
local function unmask(bytes, from, to)
    local out = {}
    local i = from
    while i <= to do
        local b = bytes[i]
        if b ~= SUBST then
            out[#out + 1] = b
            i = i + 1
        else
            if i == to then
                break
            end
            local v = UNMASK[bytes[i + 1]]
            if v then
                out[#out + 1] = v
            end
            i = i + 2
        end
    end
    return out
end

-- What the ESC encoder writes for the payload (a list of byte values).
local function encode_esc(payload)
    local content = {}
    for i = 1, #payload do
        content[i] = payload[i]
    end
    if #payload == 1 then
        content[2] = payload[1]
    else
        content[#content + 1] = checksum(payload, 1, #payload)
    end
    local out = { STX }
    for i = 1, #content do
        local pair = MASKABLE[content[i]]
        if pair then
            out[#out + 1] = SUBST
            out[#out + 1] = pair
        else
            out[#out + 1] = content[i]
        end
    end
    out[#out + 1] = ETX
    return out
end

-- A tvb range of the byte values, shown as a data source of its own; for no bytes, an empty
-- range of the packet (a data source cannot be empty).
local function bytes_range(list, name, tvb)
    if #list == 0 then
        return tvb(0, 0)
    end
    local ba = ByteArray.new()
    ba:set_size(#list)
    for i = 1, #list do
        ba:set_index(i - 1, list[i])
    end
    return ba:tvb(name)()
end

-- The identifier that an SFM telegram's header names, as decodeSfmTelegram gives it for a
-- rejected telegram: bits 0 to 14 of the first two bytes between the telegram's first and last
-- byte, unmasked (an unknown pair dropped); nil for fewer than 4 bytes, or when fewer than two
-- bytes are left.
local function header_id(bytes)
    local n = #bytes
    if n < 4 then
        return nil
    end
    local content = unmask(bytes, 2, n - 1)
    if #content < 2 then
        return nil
    end
    return bit32.bor(bit32.lshift(bit32.band(content[1], 0x7F), 8), content[2])
end

-- Decodes an SFM telegram as byteStreamToSfmMessage does: nil and the error text, or the
-- message { id, rtr, length, payload = list, check } and the unmasked content.
local function decode_sfm(bytes)
    local n = #bytes
    if n < 6 then
        return nil, ERROR_MINIMUM_SIZE
    end
    if bytes[1] ~= STX or bytes[n] ~= ETX then
        return nil, ERROR_FRAMING
    end
    local content = unmask(bytes, 2, n - 1)
    if #content == 0 then
        return nil, ERROR_CHECKSUM, content
    end
    local check = content[#content]
    if checksum(content, 1, #content - 1) ~= check then
        return nil, ERROR_CHECKSUM, content
    end
    local size = #content - 1
    if size < 3 then
        return nil, ERROR_TOO_SHORT, content
    end
    if content[3] ~= size - 3 then
        return nil, ERROR_LENGTH, content
    end
    local payload = {}
    for i = 4, size do
        payload[#payload + 1] = content[i]
    end
    local message = {
        id = bit32.bor(bit32.lshift(bit32.band(content[1], 0x7F), 8), content[2]),
        rtr = bit32.band(content[1], 0x80) ~= 0,
        length = content[3],
        payload = payload,
        check = check,
    }
    return message, nil, content
end

-- Decodes an ESC telegram as byteStreamToEscMessage does: the payload, or nil and the error.
local function decode_esc(bytes)
    local n = #bytes
    if n < 2 then
        return nil, "ERROR"
    end
    if bytes[1] ~= STX or bytes[n] ~= ETX then
        return nil, ERROR_FRAMING
    end
    local content = unmask(bytes, 2, n - 1)
    local payload = {}
    for i = 1, #content - 1 do
        payload[i] = content[i]
    end
    return payload, nil, content
end

local function same(a, b)
    if #a ~= #b then
        return false
    end
    for i = 1, #a do
        if a[i] ~= b[i] then
            return false
        end
    end
    return true
end

local function discard_text(reason, size)
    local noun = size == 1 and "byte" or "bytes"
    if reason == "outside-frame" then
        return string.format("%d %s: outside a frame", size, noun)
    elseif reason == "interrupted" then
        return string.format("%d %s: frame cut off by the next STX", size, noun)
    elseif reason == "too-long" then
        return string.format("%d %s: frame longer than %d bytes", size, noun, rylutils.prefs.max_frame)
    end
    return string.format("%d %s: frame unfinished at the end of the input", size, noun)
end

-- The segment's kind from its tag, or, for a packet without one, from its bytes.
local function segment_kind(bytes)
    local tag = kind_field()
    if tag then
        return tag.value
    end
    if #bytes >= 2 and bytes[1] == STX and bytes[#bytes] == ETX then
        return 0
    end
    return 1
end

local function dissect(tvb, pinfo, tree, protocol)
    local n = tvb:len()
    -- A packet without bytes carries a note on the line in its comment (rylutils-extcap: the line
    -- was lost, the line is back).
    if n == 0 then
        local comment = comment_field()
        pinfo.cols.protocol = protocol == "esc" and "RylUtils ESC" or "RylUtils SFM"
        tree:add(rylutils, tvb(), "RylUtils note"):add(f.kind, "note")
        pinfo.cols.info = "note  " .. (comment and tostring(comment.value) or "")
        return 0
    end
    local bytes = {}
    for i = 1, n do
        bytes[i] = tvb(i - 1, 1):uint()
    end

    pinfo.cols.protocol = protocol == "esc" and "RylUtils ESC" or "RylUtils SFM"
    local root = tree:add(rylutils, tvb(), "RylUtils " .. (protocol == "esc" and "ESC" or "SFM"))

    -- Direction: the exported PDU's P2P direction (1 received, 0 sent).
    local iface = interface_field()
    local iface_name = interface_name_field()
    local line = iface_name and tostring(iface_name.value) or "line"
    if pinfo.p2p_dir == 1 then
        root:add(f.direction, "in")
        pinfo.cols.src = line
        pinfo.cols.dst = "host"
    elseif pinfo.p2p_dir == 0 then
        root:add(f.direction, "out")
        pinfo.cols.src = "host"
        pinfo.cols.dst = line
    end

    -- The stream offset, counted per section, interface, direction and protocol on the first pass.
    local section = section_field()
    local key = tostring(section and section.value or 0) .. "/" .. tostring(iface and iface.value or 0) .. "/"
        .. tostring(pinfo.p2p_dir) .. "/" .. protocol
    local offset = offsets[pinfo.number]
    if offset == nil then
        offset = next_offset[key] or 0
        offsets[pinfo.number] = offset
        next_offset[key] = offset + n
    end
    root:add(f.offset, UInt64(offset)):set_generated()
    root:add(f.size, n):set_generated()

    local prefix = string.format("%d  ", offset)
    local kind = segment_kind(bytes)
    if kind ~= 0 then
        local reason = REASONS[kind] or "outside-frame"
        root:add(f.kind, "discarded")
        root:add(f.reason, reason)
        local text = discard_text(reason, n)
        root:add_proto_expert_info(e.discarded, text)
        pinfo.cols.info = prefix .. "discarded  " .. text
        return n
    end

    if protocol == "esc" then
        local payload, err, content = decode_esc(bytes)
        if content then
            root:add(f.content, bytes_range(content, "Unmasked content", tvb))
        end
        if not payload then
            root:add(f.kind, "error")
            root:add(f.error, err)
            root:add_proto_expert_info(e.rejected, err)
            pinfo.cols.info = prefix .. string.format('error      "%s" telegram=%s', err, hex(bytes))
            return n
        end
        local payload_range = bytes_range(payload, "Payload", tvb)
        if not same(encode_esc(payload), bytes) then
            root:add(f.kind, "error")
            root:add(f.check, CHECK_ENCODER_FORM)
            root:add(f.payload, payload_range)
            root:add_proto_expert_info(e.check, CHECK_ENCODER_FORM)
            pinfo.cols.info = prefix .. string.format('error      "%s" telegram=%s', CHECK_ENCODER_FORM, hex(bytes))
            return n
        end
        root:add(f.kind, "telegram")
        root:add(f.length, #payload):set_generated()
        root:add(f.payload, payload_range)
        if #content > 0 then
            root:add(f.checksum, content[#content])
        end
        pinfo.cols.info = prefix .. string.format("telegram   length=%d payload=%s", #payload, hex(payload))
        return n
    end

    local message, err, content = decode_sfm(bytes)
    if content then
        root:add(f.content, bytes_range(content, "Unmasked content", tvb))
    end
    if not message then
        root:add(f.kind, "error")
        local id = header_id(bytes)
        if id then
            root:add(f.identifier, id)
        end
        root:add(f.error, err)
        root:add_proto_expert_info(e.rejected, err)
        pinfo.cols.info = prefix .. string.format('error      "%s" telegram=%s', err, hex(bytes))
        return n
    end
    root:add(f.kind, "telegram")
    root:add(f.identifier, message.id)
    root:add(f.rtr, message.rtr)
    root:add(f.length, message.length)
    root:add(f.payload, bytes_range(message.payload, "Payload", tvb))
    root:add(f.checksum, message.check)
    pinfo.cols.info = prefix .. string.format("telegram   id=0x%x rtr=%s length=%d payload=%s", message.id,
        tostring(message.rtr), message.length, hex(message.payload))
    return n
end

function rylutils.dissector(tvb, pinfo, tree)
    return dissect(tvb, pinfo, tree, "sfm")
end

-- The names that the recordings' exported-PDU tag 12 gives.
local sfm = Proto("rylutils.sfm", "RylUtils SFM telegrams")
function sfm.dissector(tvb, pinfo, tree)
    return dissect(tvb, pinfo, tree, "sfm")
end

local esc = Proto("rylutils.esc", "RylUtils ESC telegrams")
function esc.dissector(tvb, pinfo, tree)
    return dissect(tvb, pinfo, tree, "esc")
end
