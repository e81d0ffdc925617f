-- Wireshark dissector for the Dravion reader's protocol (TCP, port 2683 unless set otherwise).
--
-- The reader's stream is cut into records by Struct_Length as the tools cut it
-- (protocol/framer.cpp): a length below the 8-byte head counts as the head alone, and
-- Struct_init is looked at as soon as its four bytes are there: a non-zero value ends the stream,
-- and nothing after it is read. The client's stream is the login (when the client has a password),
-- then records cut the same way, as the simulated reader cuts them.
--
-- Installed into Wireshark's global Lua plugin folder; to try it without installing:
--   tshark -X lua_script:wireshark/dravion.lua -r capture.pcap
-- and for a reader on another port, Decode As (tshark: -d tcp.port==PORT,dravion) or the
-- preference "Reader port" (tshark: -o dravion.port:PORT).

local dravion = Proto("dravion", "Dravion reader protocol")

local HEAD_SIZE = 8
local PASS_MARK = 0x53534150
local DEFAULT_PORT = 2683
local EVENT_LENGTH = 25
-- A login that has not ended after this many bytes is not a password any client would send (the
-- simulated reader gives up there too).
local LOGIN_LIMIT = 1024

local CMD_TAG_EVENT = 0x0300
local CMD_GET_BUFFER = 0x0301
local CMD_CLEAR_BUFFER = 0x0302
local CMD_READFLASH = 0x0320
local CMD_WRITEFLASH = 0x0321

local TO_READER = 0
local FROM_READER = 1

local commands = {
    [CMD_TAG_EVENT] = "CMD_TAG_EVENT",
    [CMD_GET_BUFFER] = "CMD_GET_BUFFER",
    [CMD_CLEAR_BUFFER] = "CMD_CLEAR_BUFFER",
    [CMD_READFLASH] = "CMD_READFLASH",
    [CMD_WRITEFLASH] = "CMD_WRITEFLASH",
}
local actions = { [0] = "the tag left the field", [1] = "the tag entered the field" }
local directions = { [TO_READER] = "to the reader", [FROM_READER] = "from the reader" }

-- The flash tool's texts for a result code.
local results = {}
for code = 0, 255 do
    results[code] = "unknown error!"
end
results[0] = "Write process OK!"
results[1] = "No answer!"
results[3] = "Write error!"
results[4] = "TAG busy!"

-- The texts for a readflash answer's result code.
local read_results = {}
for code = 0, 255 do
    read_results[code] = results[code]
end
read_results[0] = "read OK!"
read_results[3] = "Read error!"

local kinds = {
    [1] = "login",
    [2] = "record",
    [3] = "password refusal",
    [4] = "reader error",
    [5] = "record with Struct_init not 0",
    [6] = "bytes after the end of the stream",
}
local KIND_LOGIN, KIND_RECORD, KIND_REFUSAL, KIND_READER_ERROR, KIND_CLIENT_INIT, KIND_DROPPED =
    1, 2, 3, 4, 5, 6

local f = {
    direction = ProtoField.uint8("dravion.direction", "Direction", base.DEC, directions),
    kind = ProtoField.uint8("dravion.kind", "Message", base.DEC, kinds),
    summary = ProtoField.string("dravion.summary", "Summary"),
    login = ProtoField.bytes("dravion.login", "Login", base.SPACE),
    password = ProtoField.string("dravion.login.password", "Password"),
    password_length = ProtoField.uint16("dravion.login.length", "Password length", base.DEC),
    init = ProtoField.uint32("dravion.init", "Struct_init", base.HEX),
    cmd = ProtoField.uint16("dravion.cmd", "Struct_Cmd", base.HEX, commands),
    length = ProtoField.uint16("dravion.length", "Struct_Length", base.DEC),
    action = ProtoField.uint8("dravion.action", "Struct_Action", base.HEX, actions),
    tag = ProtoField.string("dravion.tag", "TAG_ID"),
    timestamp = ProtoField.uint64("dravion.timestamp", "Timestamp", base.HEX),
    filterset = ProtoField.uint8("dravion.filterset", "Filterset", base.HEX),
    zero_param = ProtoField.uint16("dravion.zero_param", "zero_param", base.DEC),
    byte_count = ProtoField.uint16("dravion.byte_count", "byte_count", base.DEC),
    result = ProtoField.uint8("dravion.result", "Result", base.DEC, results),
    data = ProtoField.bytes("dravion.data", "Data", base.SPACE),
    data_text = ProtoField.string("dravion.data.text", "Data as text"),
    trailing = ProtoField.bytes("dravion.trailing", "Trailing data_area bytes", base.SPACE),
    body = ProtoField.bytes("dravion.body", "Body", base.SPACE),
    dropped = ProtoField.bytes("dravion.dropped", "Not read", base.SPACE),
}
dravion.fields = f

local e = {
    refused = ProtoExpert.new("dravion.refused", "The reader refused the password",
                              expert.group.SECURITY, expert.severity.WARN),
    reader_error = ProtoExpert.new("dravion.reader_error",
                                   "The reader reports an error (Struct_init not 0)",
                                   expert.group.RESPONSE_CODE, expert.severity.ERROR),
    client_init = ProtoExpert.new(
        "dravion.client_init",
        "A client record with Struct_init not 0: the reader closes the connection",
        expert.group.PROTOCOL, expert.severity.WARN),
    short_length = ProtoExpert.new(
        "dravion.short_length",
        "Struct_Length below the 8-byte head: the record is the head alone",
        expert.group.MALFORMED, expert.severity.WARN),
    dropped = ProtoExpert.new("dravion.dropped.expert",
                              "Bytes after the end of the stream: nobody reads them",
                              expert.group.SEQUENCE, expert.severity.NOTE),
    login_without_end = ProtoExpert.new("dravion.login.unterminated",
                                        "A login without its 0 byte after 1,024 bytes",
                                        expert.group.MALFORMED, expert.severity.WARN),
}
dravion.experts = e

dravion.prefs.port = Pref.uint("Reader port", DEFAULT_PORT,
                               "The TCP port on which the reader serves (2683 unless set up "
                                   .. "otherwise)")

local tcp_stream = Field.new("tcp.stream")

-- What the first pass learnt about each direction of each TCP stream, for later passes (a
-- packet shown again is dissected on its own): where the stream ended (a refusal or an error) and
-- where its first message stands (only the client's first message can be the login). A place is
-- the frame's number and the message's offset in the data it was found in.
local streams = {}

function dravion.init()
    streams = {}
end

local function stream_state(pinfo, direction)
    local stream = tcp_stream()
    local key = (stream and tostring(stream.value) or "?") .. "/" .. direction
    local state = streams[key]
    if not state then
        state = {}
        streams[key] = state
    end
    return state
end

local function place_after(frame, at, place)
    return frame > place.frame or (frame == place.frame and at > place.at)
end

local function hex(value, width)
    return string.format("%0" .. width .. "X", value)
end

-- TagText: the identifier's 8 bytes, the most significant (the last on the wire) first.
local function tag_text(range)
    local digits = {}
    for i = 7, 0, -1 do
        digits[#digits + 1] = hex(range:range(i, 1):uint(), 2)
    end
    return table.concat(digits)
end

-- The 56-bit timestamp's 14 hex digits, the last byte on the wire first.
local function timestamp_text(range)
    local digits = {}
    for i = 6, 0, -1 do
        digits[#digits + 1] = hex(range:range(i, 1):uint(), 2)
    end
    return table.concat(digits)
end

-- Windows-1252 where it differs from Latin-1: the characters of 0x80 to 0x9F (a byte the code
-- page leaves undefined stands for itself). Decoded here because Wireshark's TvbRange:string()
-- cuts a decoded text to as many bytes as it was read from, and a character past 0x7F takes two
-- or three.
local cp1252_high = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
}

local function utf8_of(code)
    if code < 0x80 then
        return string.char(code)
    elseif code < 0x800 then
        return string.char(0xC0 + math.floor(code / 0x40), 0x80 + code % 0x40)
    end
    return string.char(0xE0 + math.floor(code / 0x1000), 0x80 + math.floor(code / 0x40) % 0x40,
                       0x80 + code % 0x40)
end

-- Flash bytes as the tools show them as text: every byte but 0, in the reader's code page
-- (Windows-1252), control codes as their visible symbols (U+2400 on).
local function flash_text(range)
    if range == nil then
        return ""
    end
    local bytes = range:bytes()
    local chars = {}
    for i = 0, bytes:len() - 1 do
        local b = bytes:get_index(i)
        if b ~= 0 then
            local code = b
            if b < 0x20 then
                code = 0x2400 + b
            elseif b >= 0x80 and b < 0xA0 then
                code = cp1252_high[b - 0x7F]
            end
            chars[#chars + 1] = utf8_of(code)
        end
    end
    return table.concat(chars)
end

-- The event tool's 62-character line: the head's texts and, for a 25-byte record, the event's.
local function event_line(rec, length)
    local head = hex(rec:range(0, 4):le_uint(), 8) .. "  " .. hex(rec:range(4, 2):le_uint(), 4) ..
                     "  " .. hex(length, 4)
    if length ~= EVENT_LENGTH then
        return head .. string.rep(" ", 62 - #head)
    end
    return head .. "  " .. hex(rec:range(8, 1):uint(), 2) .. "  " .. tag_text(rec:range(9, 8)) ..
               "  " .. timestamp_text(rec:range(17, 7)) .. "  " .. hex(rec:range(24, 1):uint(), 2)
end

local function add_head(tree, rec, length)
    tree:add_le(f.init, rec:range(0, 4))
    tree:add_le(f.cmd, rec:range(4, 2))
    local item = tree:add_le(f.length, rec:range(6, 2))
    if rec:range(6, 2):le_uint() < HEAD_SIZE then
        item:add_proto_expert_info(e.short_length)
    end
end

local function add_tag(tree, range)
    tree:add(f.tag, range, tag_text(range))
end

local function add_event(tree, rec)
    tree:add(f.action, rec:range(8, 1))
    add_tag(tree, rec:range(9, 8))
    tree:add_le(f.timestamp, rec:range(17, 7), rec:range(17, 7):le_uint64())
    tree:add(f.filterset, rec:range(24, 1))
end

-- Adds a field where the record is long enough for it; returns the range or nil.
local function field_range(rec, offset, width)
    if rec:len() >= offset + width then
        return rec:range(offset, width)
    end
    return nil
end

local function add_data(tree, range, field)
    if range == nil then
        return ""
    end
    tree:add(field or f.data, range)
    local text = flash_text(range)
    tree:add(f.data_text, range, text)
    return text
end

local function add_rest(tree, rec, from)
    if rec:len() > from then
        tree:add(f.body, rec:range(from))
    end
end

-- The fields of a record to the reader; returns its summary.
local function request_fields(tree, rec, cmd, length)
    if cmd == CMD_GET_BUFFER and length == HEAD_SIZE then
        return "get buffer"
    elseif cmd == CMD_CLEAR_BUFFER and length == HEAD_SIZE then
        return "clear buffer"
    elseif cmd == CMD_READFLASH or cmd == CMD_WRITEFLASH then
        local tag = field_range(rec, 8, 8)
        local zero = field_range(rec, 16, 2)
        local count = field_range(rec, 18, 2)
        if tag then add_tag(tree, tag) end
        if zero then tree:add_le(f.zero_param, zero) end
        if count then tree:add_le(f.byte_count, count) end
        local what = cmd == CMD_READFLASH and "readflash" or "writeflash"
        local summary = what .. (tag and (" " .. tag_text(tag)) or "")
        if not count then
            add_rest(tree, rec, 8)
            return summary
        end
        local n = count:le_uint()
        if cmd == CMD_READFLASH then
            add_rest(tree, rec, 20)
            return summary .. string.format(", %d bytes", n)
        end
        local data_end = math.min(rec:len(), 20 + n)
        local text = add_data(tree, data_end > 20 and rec:range(20, data_end - 20) or nil)
        if rec:len() > data_end then
            tree:add(f.trailing, rec:range(data_end))
        end
        return summary .. string.format(", %d bytes: \"%s\"", n, text)
    end
    add_rest(tree, rec, HEAD_SIZE)
    return (commands[cmd] or ("command " .. hex(cmd, 4))) .. string.format(", %d bytes", length)
end

-- The fields of a record from the reader; returns its summary.
local function answer_fields(tree, rec, cmd, length)
    if cmd == CMD_READFLASH or cmd == CMD_WRITEFLASH then
        local tag = field_range(rec, 8, 8)
        local result = field_range(rec, 16, 1)
        if tag then add_tag(tree, tag) end
        local texts = cmd == CMD_READFLASH and read_results or results
        if result then
            local code = result:uint()
            tree:add(f.result, result):set_text(string.format("Result: %s (%d)", texts[code], code))
        end
        local what = cmd == CMD_READFLASH and "readflash answer" or "writeflash answer"
        local summary = what .. (tag and (" " .. tag_text(tag)) or "")
        if result then
            local code = result:uint()
            if cmd == CMD_READFLASH and code == 0 then
                summary = summary .. ": read OK!"
            else
                summary = summary .. string.format(": result %d, %s", code, texts[code])
            end
        end
        if cmd == CMD_READFLASH then
            local data = rec:len() > 17 and rec:range(17) or nil
            local text = add_data(tree, data)
            if data then
                summary = summary .. string.format(", %d bytes: \"%s\"", data:len(), text)
            end
        else
            add_rest(tree, rec, 17)
        end
        return summary
    end
    if length == EVENT_LENGTH then
        add_event(tree, rec)
        return event_line(rec, length)
    end
    add_rest(tree, rec, HEAD_SIZE)
    return (event_line(rec, length):gsub("%s+$", ""))
end

-- The message's item in the tree, under which its fields go.
local function message_item(tree, range, direction, kind)
    local item = tree:add(dravion, range)
    item:append_text(", " .. directions[direction])
    item:add(f.direction, direction):set_generated()
    item:add(f.kind, kind):set_generated()
    return item
end

-- The message's one-line summary: on its item and in the Info column, after the frame's other
-- messages.
local function summarize(pinfo, item, summary)
    item:append_text(": " .. summary)
    item:add(f.summary, summary):set_generated()
    if tostring(pinfo.cols.protocol) == "DRAVION" then
        pinfo.cols.info:append(" | " .. summary)
    else
        pinfo.cols.protocol = "DRAVION"
        pinfo.cols.info = summary
    end
end

local function show(pinfo, tree, range, direction, kind, summary)
    local item = message_item(tree, range, direction, kind)
    summarize(pinfo, item, summary)
    return item
end

-- The reader's port: the one the dissector was found by (the registered port, the preference or
-- Decode As), else the preference's, else the lower of the two.
local function reader_port(pinfo)
    local matched = pinfo.match_uint
    if matched ~= 0 and (matched == pinfo.src_port or matched == pinfo.dst_port) then
        return matched
    end
    if pinfo.src_port == dravion.prefs.port or pinfo.dst_port == dravion.prefs.port then
        return dravion.prefs.port
    end
    return math.min(pinfo.src_port, pinfo.dst_port)
end

-- One message at `offset`: returns the bytes it takes, or nil and the bytes still missing (0:
-- one more segment).
local function dissect_message(tvb, pinfo, tree, offset, direction, state)
    local available = tvb:len() - offset
    local frame = pinfo.number
    local at = tvb:offset() + offset

    if state.stop and place_after(frame, at, state.stop) then
        local item = show(pinfo, tree, tvb:range(offset), direction, KIND_DROPPED,
                          string.format("%d bytes not read", available))
        item:add(f.dropped, tvb:range(offset))
        item:add_proto_expert_info(e.dropped)
        return available
    end

    local first
    if pinfo.visited then
        first = state.first ~= nil and state.first.frame == frame and state.first.at == at
    else
        first = state.first == nil
    end

    if direction == TO_READER and first and tvb:range(offset, 1):uint() ~= 0 then
        local bytes = tvb:range(offset, math.min(available, LOGIN_LIMIT + 1)):bytes()
        local zero = nil
        for i = 0, bytes:len() - 1 do
            if bytes:get_index(i) == 0 then
                zero = i
                break
            end
        end
        if zero == nil and available <= LOGIN_LIMIT then
            return nil, 0
        end
        if not pinfo.visited then
            state.first = { frame = frame, at = at }
        end
        local size = zero and zero + 1 or available
        local range = tvb:range(offset, size)
        local item = show(pinfo, tree, range, direction, KIND_LOGIN,
                          string.format("login, a password of %d bytes", zero or size))
        item:add(f.login, range)
        if zero then
            if zero > 0 then
                local password = tvb:range(offset, zero)
                item:add(f.password, password, flash_text(password))
            end
            item:add(f.password_length, tvb:range(offset, size), zero):set_generated()
        else
            item:add_proto_expert_info(e.login_without_end)
        end
        return size
    end

    if available < 4 then
        return nil, 4 - available
    end
    local init = tvb:range(offset, 4):le_uint()
    if init ~= 0 then
        -- The tools read nothing after a non-zero Struct_init, so they do not wait for the rest.
        if not pinfo.visited then
            state.stop = { frame = frame, at = at }
            if state.first == nil then
                state.first = state.stop
            end
        end
        local kind, summary, expert_info
        if direction == TO_READER then
            kind, summary, expert_info =
                KIND_CLIENT_INIT, "Struct_init " .. hex(init, 8), e.client_init
        elseif init == PASS_MARK then
            kind, summary, expert_info = KIND_REFUSAL, "Password wrong!", e.refused
        else
            kind, summary, expert_info = KIND_READER_ERROR,
                "Dravion reports error! (Struct_init " .. hex(init, 8) .. ")", e.reader_error
        end
        local head = tvb:range(offset, math.min(available, HEAD_SIZE))
        local item = show(pinfo, tree, tvb:range(offset), direction, kind, summary)
        local init_item = item:add_le(f.init, head:range(0, 4))
        init_item:add_proto_expert_info(expert_info)
        if head:len() == HEAD_SIZE then
            item:add_le(f.cmd, head:range(4, 2))
            item:add_le(f.length, head:range(6, 2))
        end
        if available > head:len() then
            item:add(f.dropped, tvb:range(offset + head:len()))
        end
        return available
    end

    if available < HEAD_SIZE then
        return nil, HEAD_SIZE - available
    end
    local declared = tvb:range(offset + 6, 2):le_uint()
    local length = math.max(HEAD_SIZE, declared)
    if available < length then
        return nil, length - available
    end
    if not pinfo.visited and state.first == nil then
        state.first = { frame = frame, at = at }
    end

    local rec = tvb:range(offset, length)
    local cmd = rec:range(4, 2):le_uint()
    local item = message_item(tree, rec, direction, KIND_RECORD)
    add_head(item, rec, declared)
    local summary
    if direction == TO_READER then
        summary = request_fields(item, rec, cmd, declared)
    else
        summary = answer_fields(item, rec, cmd, declared)
    end
    summarize(pinfo, item, summary)
    return length
end

function dravion.dissector(tvb, pinfo, tree)
    local port = reader_port(pinfo)
    local direction = pinfo.dst_port == port and TO_READER or FROM_READER
    local state = stream_state(pinfo, direction)
    local offset = 0
    while offset < tvb:len() do
        local taken, missing = dissect_message(tvb, pinfo, tree, offset, direction, state)
        if taken == nil then
            if tvb:len() < tvb:reported_len() then
                -- Cut short by the capture's snapshot length: no reassembly can help.
                return tvb:len()
            end
            pinfo.desegment_offset = offset
            pinfo.desegment_len = missing > 0 and missing or DESEGMENT_ONE_MORE_SEGMENT
            return tvb:len()
        end
        offset = offset + taken
    end
    return offset
end

local tcp_port = DissectorTable.get("tcp.port")
local registered_port = DEFAULT_PORT
tcp_port:add(registered_port, dravion)

function dravion.prefs_changed()
    if dravion.prefs.port ~= registered_port then
        tcp_port:remove(registered_port, dravion)
        registered_port = dravion.prefs.port
        if registered_port ~= 0 then
            tcp_port:add(registered_port, dravion)
        end
    end
end
