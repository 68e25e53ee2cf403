#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets to fuzz/corpus/<target>/ (run after changing it).

Byte-level parsers get meaningful protocol inputs; the script-driven targets (reassembly, server,
settings round trip) get a few short scripts, from which the fuzzer finds its way quickly."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
MAC = "a3f1" * 16  # a 64-digit lowercase hex identifier


def data_header(number, index, count):
    return bytes([3, number >> 8, number & 0xFF, index, count])


SEEDS = {
    "packet_code": {
        "empty": b"",
        "auth_response": b"\x02",
        "data_single": data_header(0x1234, 0, 1) + bytes(40),
        "data_two_of_two": data_header(7, 1, 2) + b"\x01",
        "registration": b"\x04" + ('{"InitiateConnection":{"MAC":"%s"}}' % MAC).encode(),
        "keepalive": b"\x06HVKA\x00\x00\x00\x00\x00\x00\x00\x01",
        "invalid_code": b"\x05abc",
        "large_packet": b"\x00\x01" + bytes(range(256)) * 11,
    },
    "registration_response": {
        "empty_object": b"\x04{}",
        "direct": b'\x04{"DirectAttempt":{"HV_IP":"192.0.2.10","HV_Port":4551}}',
        "direct_null": b'\x04{"DirectAttempt":null}',
        "port_string": b'\x04{"DirectAttempt":{"HV_IP":"192.0.2.10","HV_Port":"4550"}}',
        "port_float": b'\x04{"DirectAttempt":{"HV_IP":"h","HV_Port":4550.0}}',
        "port_wraps": b'\x04{"DirectAttempt":{"HV_IP":"h","HV_Port":65536},"x":[1,2]}',
        "ip_number": b'\x04{"DirectAttempt":{"HV_IP":1,"HV_Port":-1}}',
        "prefix_bytes": b'\x04junk{"DirectAttempt":{"HV_IP":"h","HV_Port":1}} ',
        "trailing": b"\x04{} x",
        "in_array": b'\x04[{"DirectAttempt":{}}]',
    },
    "control_bodies": {
        "registration": b"\x04" + ('{"InitiateConnection":{"MAC":"%s"}}' % MAC).encode(),
        "auth_body": ('{"macHash":"%s"}' % MAC).encode(),
        "disconnect": b'\x07{"Disconnect":true}',
        "registration_mac_number": b'\x04{"InitiateConnection":{"MAC":5}}',
        "surrogates": "\ud800x\udfff".encode("utf-16-le", "surrogatepass"),
        "escapes": b'{"macHash":"\\u0000\\"\\\\\\ud83d\\ude00"}',
    },
    "sealed_open": {
        "empty": b"",
        "short": bytes(39),
        "minimal": bytes(40),
        "packet": bytes(range(24)) + bytes(16) + b"\x45\x00\x00\x1c" + bytes(24),
        "key_length_byte": b"\x20" + bytes(60),
    },
    "settings_document": {
        "document": b"\x01<HVVPN-config><port>4550</port><password>pw</password><hostname>vpn.example.org</hostname>"
                    b"<route>10.0.0.0</route><routeSubnet>255.0.0.0</routeSubnet><direct>1</direct>"
                    b"<macAddress>AA:BB:CC:DD:EE:FF</macAddress></HVVPN-config>",
        "declaration": b'\x01<?xml version="1.0"?><HVVPN-config><port>1</port></HVVPN-config>',
        "escaped": b"\x01<HVVPN-config><password>a&lt;b&amp;&#13;<![CDATA[x]]></password><port>1</port><port>2</port></HVVPN-config>",
        "malformed": b"\x01<HVVPN-config><port>",
        "round_trip": b"\x00\x08port 4550\x03a<b\x05host.\x02r\x03255\x01mac",
    },
    "xml_load": {
        "settings": b"<HVVPN-config><port>4550</port><direct>0</direct></HVVPN-config>",
        "declaration": b'<?xml version="1.0" encoding="utf-8"?>\n<!-- c --><a x="1"><b/>text<![CDATA[<>]]><?pi data?></a>',
        "doctype": b'<!DOCTYPE a><a xmlns:q="u"><q:b q:c="&amp;&#10;"/></a>\n',
        "page": b'<Page x:Class="HalvoroWindows.MainPage" xmlns="http://schemas.microsoft.com/winfx/2006/xaml/presentation" '
                b'xmlns:x="http://schemas.microsoft.com/winfx/2006/xaml"><Grid/></Page>',
        "two_roots": b"<a/><b/>",
        "entities": b"<a>&lt;&gt;&amp;&quot;&apos;&#x20AC;&#13;</a>",
    },
    "uri": {
        "appx": b"ms-appx:///MainPage.xaml",
        "http": b"HTTP://User@Example.COM:8080?q#f",
        "ipv6": b"https://[::1]:443/path",
        "file": b"file:///tmp/x",
        "opaque": b"mailto:someone@example.org",
        "bad_port": b"http://host:80x/",
        "utf16": b"\x01" + "x://h\u00e9/\ud800".encode("utf-16-le", "surrogatepass"),
    },
    "reassembly": {
        "in_order": bytes([0, 16, 0, 0, 1, 0, 2, 0, 0, 1, 1, 2, 0, 0, 1]) + bytes(8),
        "reversed": bytes(range(1, 64)),
        "flood": bytes([0xFF]) * 200,
        "purge": bytes([0x00, 0x10, 0x7F] * 40),
    },
    "server_datagram": {
        "echo_session": bytes(range(0, 200, 3)),
        "registration_then_auth": b"{\"InitiateConnection\"" + bytes([1, 2, 1, 1, 2, 2, 0, 1]) * 6,
        "raw": b"\x03\x00\x01\x00\x02" + bytes(60),
        "many": bytes([i * 37 & 0xFF for i in range(400)]),
    },
}


def csum(b):
    s = 0
    for i in range(0, len(b), 2):
        s += (b[i] << 8) | (b[i + 1] if i + 1 < len(b) else 0)
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ipv4(proto, src, dst, payload, frag=0):
    h = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 1, frag, 64, proto, 0, bytes(src), bytes(dst)))
    struct.pack_into("!H", h, 10, csum(h))
    return bytes(h) + payload


def udp(src, dst, data):
    u = bytearray(struct.pack("!HHHH", 5000, 53, 8 + len(data), 0)) + data
    pseudo = bytes(src) + bytes(dst) + bytes([0, 17]) + struct.pack("!H", len(u))
    struct.pack_into("!H", u, 6, csum(pseudo + u) or 0xFFFF)
    return bytes(u)


def tcp(src, dst):
    t = bytearray(struct.pack("!HHIIBBHHH", 40000, 443, 1, 0, 0x50, 2, 65535, 0, 0))
    pseudo = bytes(src) + bytes(dst) + bytes([0, 6]) + struct.pack("!H", len(t))
    struct.pack_into("!H", t, 16, csum(pseudo + t))
    return bytes(t)


def icmp(kind, code, rest):
    m = bytearray(bytes([kind, code, 0, 0]) + rest)
    struct.pack_into("!H", m, 2, csum(m))
    return bytes(m)


# Address translation: first byte 1 = from the client (inner source), 0 = towards it (pool address
# as destination); then an IPv4 packet with valid checksums.
INNER, OUTER, NET = [172, 26, 24, 1], [10, 99, 0, 7], [192, 0, 2, 1]
SEEDS["address_translation"] = {
    "udp_from_client": b"\x01" + ipv4(17, INNER, NET, udp(INNER, NET, b"query")),
    "tcp_to_client": b"\x00" + ipv4(6, NET, OUTER, tcp(NET, OUTER)),
    "echo_from_client": b"\x01" + ipv4(1, INNER, NET, icmp(8, 0, b"\x00\x01\x00\x01ping")),
    "icmp_error_to_client": b"\x00" + ipv4(1, NET, OUTER, icmp(3, 3, bytes(4) + ipv4(17, OUTER, NET, udp(OUTER, NET, b"x"))[:28])),
    "fragment_from_client": b"\x01" + ipv4(17, INNER, NET, bytes(16), frag=0x0003),
    "udp_no_checksum": b"\x01" + ipv4(17, INNER, NET, b"\x13\x88\x00\x35\x00\x0a\x00\x00hi"),
    "not_ipv4": b"\x01\x60" + bytes(39),
}


# TUN reads with IFF_VNET_HDR: virtio_net_hdr (flags, gso_type, hdr_len, gso_size, csum_start,
# csum_offset; host order, little-endian here) and the packet.
def vnet(flags, gso_type, gso_size, csum_start, csum_offset, packet):
    return struct.pack("<BBHHHH", flags, gso_type, 40, gso_size, csum_start, csum_offset) + packet


def tcp_super(payload):
    t = struct.pack("!HHIIBBHHH", 40000, 443, 1, 0, 0x50, 0x18, 65535, 0, 0) + payload
    return ipv4(6, INNER, NET, t)


SEEDS["tun_offload"] = {
    "tcp_super_packet": vnet(1, 1, 100, 20, 16, tcp_super(bytes(range(256)) * 2)),
    "tcp_ecn": vnet(1, 0x81, 64, 20, 16, tcp_super(bytes(200))),
    "udp_partial_checksum": vnet(1, 0, 0, 20, 6, ipv4(17, INNER, NET, udp(INNER, NET, b"query"))),
    "plain": vnet(0, 0, 0, 0, 0, ipv4(6, NET, OUTER, tcp(NET, OUTER))),
}

SEEDS["tun_coalesce"] = dict(SEEDS["tun_offload"])


def tcp_with_options(src, dst, flags, options, payload=b""):
    t = bytearray(struct.pack("!HHIIBBHHH", 40000, 443, 1, 0, (5 + len(options) // 4) << 4, flags, 65535, 0, 0))
    t += options + payload
    pseudo = bytes(src) + bytes(dst) + bytes([0, 6]) + struct.pack("!H", len(t))
    struct.pack_into("!H", t, 16, csum(pseudo + t))
    return bytes(t)


# MSS clamp: first byte = the harness's repairs (0: none; the packets are valid as they are), then
# an IPv4 packet. Linux's SYN options, an MSS after a NOP (odd offset), a SYN-ACK, a malformed
# option, a first fragment.
LINUX_SYN_OPTIONS = b"\x02\x04\x05\xb4\x04\x02\x08\x0a\x00\x00\x00\x01\x00\x00\x00\x00\x01\x03\x03\x07"
SEEDS["tcp_mss_clamp"] = {
    "linux_syn": b"\x00" + ipv4(6, INNER, NET, tcp_with_options(INNER, NET, 0x02, LINUX_SYN_OPTIONS)),
    "syn_ack_odd_offset": b"\x00" + ipv4(6, NET, INNER, tcp_with_options(NET, INNER, 0x12, b"\x01\x02\x04\x05\xb4\x00\x00\x00")),
    "malformed_option": b"\x00" + ipv4(6, INNER, NET, tcp_with_options(INNER, NET, 0x02, b"\x08\x00\x02\x04\x05\xb4\x00\x00")),
    "first_fragment": b"\x00" + ipv4(6, INNER, NET, tcp_with_options(INNER, NET, 0x02, b"\x02\x04\xff\xff", bytes(8)), frag=0x2000),
    "data_segment": b"\x00" + ipv4(6, INNER, NET, tcp_with_options(INNER, NET, 0x10, b"", bytes(1200))),
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)  # regression inputs kept beside the seeds stay
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
