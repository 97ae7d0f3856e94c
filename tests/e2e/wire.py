"""The family's UDP command wire format, for black-box peers (standard library only).

A frame is a luck number (0x48866803 clear, 0x48866804 enciphered body) and a body
length, both 32-bit little-endian, then the body: an ExchangeCommand_ in protobuf wire
form. Bodies of actions 1000..7999, except 2090 and 2091, are enciphered with RC4 whose
swaps are done by exclusive-or, re-keyed for every body.

A command is a dict of field names to values plus, under the key "unknown", the raw
bytes of fields that the schema does not define (kept, and written after field 12).
"""
import struct

LUCK_CLEAR = 0x48866803
LUCK_CIPHERED = 0x48866804
MAX_BODY = 1500

# number: (name, kind)
FIELDS = {
    1: ("action", "int32"),
    2: ("clientid", "uint32"),
    3: ("channel", "uint32"),
    4: ("exchangeid", "uint32"),
    5: ("sessionid", "uint32"),
    6: ("order", "uint32"),
    7: ("result", "int32"),
    8: ("flag", "bool"),
    9: ("data", "bytes"),
    10: ("type", "int32"),
    11: ("value", "sint64"),
    12: ("extra", "bytes"),
}
NUMBERS = {name: number for number, (name, _) in FIELDS.items()}
MASK64 = (1 << 64) - 1
MAX_GROUP_DEPTH = 100


def is_ciphered_action(action):
    return 1000 <= action <= 7999 and action not in (2090, 2091)


# --- body cipher --------------------------------------------------------------------

def crypt(key, data):
    """Enciphers or deciphers data under key (bytes); swaps by exclusive-or, so an
    entry swapped with itself becomes 0. Only the first 256 key bytes count."""
    if not key:
        raise ValueError("empty key")
    state = list(range(256))
    table = [key[n % len(key)] for n in range(256)]

    def swap(a, b):
        state[a] ^= state[b]
        state[b] ^= state[a]
        state[a] ^= state[b]

    j = 0
    for n in range(256):
        j = (j + state[n] + table[n]) % 256
        swap(n, j)
    out = bytearray(data)
    i = j = 0
    for p in range(len(out)):
        i = (i + 1) % 256
        j = (j + state[i]) % 256
        swap(i, j)
        out[p] ^= state[(state[i] + state[j]) % 256]
    return bytes(out)


def rc4(key, data):
    """Textbook RC4, for comparison only."""
    state = list(range(256))
    j = 0
    for n in range(256):
        j = (j + state[n] + key[n % len(key)]) % 256
        state[n], state[j] = state[j], state[n]
    out = bytearray(data)
    i = j = 0
    for p in range(len(out)):
        i = (i + 1) % 256
        j = (j + state[i]) % 256
        state[i], state[j] = state[j], state[i]
        out[p] ^= state[(state[i] + state[j]) % 256]
    return bytes(out)


# --- protobuf wire form -------------------------------------------------------------

def varint(value):
    value &= MASK64
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def read_varint(data, pos):
    """(value as unsigned 64-bit, next position); ValueError when truncated or too long."""
    value = shift = 0
    while True:
        if pos >= len(data):
            raise ValueError("truncated varint")
        if shift >= 70:
            raise ValueError("varint too long")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value & MASK64, pos


def zigzag(value):
    return ((value << 1) ^ (value >> 63)) & MASK64


def unzigzag(value):
    return (value >> 1) ^ -(value & 1)


def encode_field(number, kind, value):
    if kind == "bytes":
        if isinstance(value, str):
            value = value.encode("utf-8")
        return varint(number << 3 | 2) + varint(len(value)) + value
    if kind == "sint64":
        return varint(number << 3) + varint(zigzag(value))
    if kind == "bool":
        return varint(number << 3) + varint(1 if value else 0)
    if kind == "uint32":
        return varint(number << 3) + varint(value & 0xFFFFFFFF)
    return varint(number << 3) + varint(value)  # int32: a negative one takes ten bytes


def encode_command(command):
    """The serialised ExchangeCommand_: present fields by number, then the unknown bytes."""
    for name in command:
        if name != "unknown" and name not in NUMBERS:
            raise KeyError(name)
    out = bytearray()
    for number in sorted(FIELDS):
        name, kind = FIELDS[number]
        if name in command:
            out += encode_field(number, kind, command[name])
    return bytes(out) + command.get("unknown", b"")


def skip_field(data, pos, wire_type, depth=0):
    """Position after a field's value; ValueError when it is truncated or malformed."""
    if wire_type == 0:
        return read_varint(data, pos)[1]
    if wire_type == 1:
        end = pos + 8
    elif wire_type == 5:
        end = pos + 4
    elif wire_type == 2:
        length, pos = read_varint(data, pos)
        end = pos + length
    elif wire_type == 3:
        if depth >= MAX_GROUP_DEPTH:
            raise ValueError("groups nested too deep")
        while True:
            tag, pos = read_varint(data, pos)
            if tag & 7 == 4:
                return pos
            if tag >> 3 == 0:
                raise ValueError("zero tag in group")
            pos = skip_field(data, pos, tag & 7, depth + 1)
    else:
        raise ValueError("bad wire type %d" % wire_type)
    if end > len(data):
        raise ValueError("truncated field")
    return end


def to_signed(value, bits):
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


def decode_command(data):
    """The command of a body; stops at the end, a zero tag or an end-group tag.
    Raises ValueError for a truncated or malformed body."""
    command = {}
    unknown = bytearray()
    pos = 0
    while pos < len(data):
        start = pos
        tag, pos = read_varint(data, pos)
        number, wire_type = tag >> 3, tag & 7
        if tag == 0 or wire_type == 4:
            break
        field = FIELDS.get(number)
        expected = 2 if field and field[1] == "bytes" else 0
        if field is None or wire_type != expected:
            pos = skip_field(data, pos, wire_type)
            unknown += data[start:pos]
            continue
        name, kind = field
        if kind == "bytes":
            length, pos = read_varint(data, pos)
            if pos + length > len(data):
                raise ValueError("truncated field")
            command[name] = bytes(data[pos:pos + length])
            pos += length
            continue
        value, pos = read_varint(data, pos)
        if kind == "int32":
            command[name] = to_signed(value, 32)
        elif kind == "uint32":
            command[name] = value & 0xFFFFFFFF
        elif kind == "bool":
            command[name] = value != 0
        else:
            command[name] = unzigzag(value)
    if unknown:
        command["unknown"] = bytes(unknown)
    return command


# --- frames -------------------------------------------------------------------------

def frame(body, luck):
    return struct.pack("<II", luck, len(body)) + body


def pack_command(command, key):
    """The frame of a command, enciphered by its action as the daemon's packer does."""
    body = encode_command(command)
    if is_ciphered_action(command.get("action", 0)):
        return frame(crypt(key, body), LUCK_CIPHERED)
    return frame(body, LUCK_CLEAR)


def unpack_frames(datagram, key):
    """The commands of the frames of one datagram, in order. Raises ValueError at the
    first bad luck number, bad length, cut frame or body that does not parse."""
    commands = []
    pos = 0
    while pos < len(datagram):
        if pos + 8 > len(datagram):
            raise ValueError("cut frame head")
        luck, length = struct.unpack_from("<Ii", datagram, pos)
        if luck not in (LUCK_CLEAR, LUCK_CIPHERED):
            raise ValueError("bad luck number 0x%08x" % luck)
        if not 1 <= length <= MAX_BODY:
            raise ValueError("bad length %d" % length)
        pos += 8
        if pos + length > len(datagram):
            raise ValueError("cut frame body")
        body = datagram[pos:pos + length]
        pos += length
        if luck == LUCK_CIPHERED:
            body = crypt(key, body)
        commands.append(decode_command(body))
    return commands
