"""Key-value messages: decoding requests, building responses (and the reverse, for tests).

The schema is kv.fbs; the builders are the flatc-generated modules in kvwire/. Incoming
buffers are checked by fbverify before any field is read.
"""

import struct
from dataclasses import dataclass
from typing import Optional

import flatbuffers

from . import fbverify
from .fbverify import Field, Table
from .kvwire import (GetRequest, GetResponse, Item, PutRequest, PutResponse, Request,
                     Response, TryPutRequest)

# Union type bytes.
REQ_PUT, REQ_GET, REQ_TRYPUT = 1, 2, 3
RESP_PUT, RESP_GET = 1, 2

# Operation names of the HTTP transport, by request type byte.
HTTP_OPS = {"put": REQ_PUT, "get": REQ_GET, "tryput": REQ_TRYPUT}

# The largest frame a stream peer may announce; larger ones are refused before reading.
DEFAULT_MAX_FRAME = 256 * 1024 * 1024

_ITEM = Table("Item", [
    Field("timestamp", 0, "i64"),
    Field("key", 1, "bytes", required=True),
    Field("value", 2, "bytes", required=True),
    Field("metadata", 3, "bytes"),
])
_GET_REQ = Table("GetRequest", [Field("kind", 0, "u8"), Field("key", 1, "bytes", required=True)])
_PUT_REQ = Table("PutRequest", [Field("kind", 0, "u8"), Field("item", 1, "table", required=True, table=_ITEM)])
_TRYPUT_REQ = Table("TryPutRequest", [
    Field("kind", 0, "u8"),
    Field("expected_md", 1, "bytes", required=True),
    Field("item", 2, "table", required=True, table=_ITEM),
])
_REQUEST = Table("Request", [
    Field("req_id", 0, "u64"),
    Field("request", 2, "union", required=True,
          members={REQ_PUT: _PUT_REQ, REQ_GET: _GET_REQ, REQ_TRYPUT: _TRYPUT_REQ}),
])
_GET_RESP = Table("GetResponse", [Field("item", 0, "table", table=_ITEM)])
_PUT_RESP = Table("PutResponse", [Field("err", 0, "string")])
_RESPONSE = Table("Response", [
    Field("req_id", 0, "u64"),
    Field("response", 2, "union", required=True, members={RESP_PUT: _PUT_RESP, RESP_GET: _GET_RESP}),
])


@dataclass
class KvItem:
    key: bytes
    value: bytes
    metadata: bytes = b""
    timestamp: int = 0  # microseconds since the epoch; 0 = none


@dataclass
class KvRequest:
    req_id: int
    type: int  # REQ_*
    kind: int
    key: bytes
    item: Optional[KvItem] = None  # put and try-put
    expected_md: bytes = b""  # try-put


@dataclass
class KvResponse:
    req_id: int
    type: int  # RESP_*
    item: Optional[KvItem] = None  # get response
    err: Optional[str] = None  # put response


class BadMessage(Exception):
    """A buffer that fails verification; the text says why."""


def _item(d):
    return KvItem(d["key"], d["value"], d["metadata"] or b"", d["timestamp"])


def decode_request(buf) -> KvRequest:
    try:
        root = fbverify.verify(buf, _REQUEST)
    except fbverify.VerifyError as e:
        raise BadMessage(str(e)) from None
    utype, body = root["request"]
    if utype == REQ_GET:
        return KvRequest(root["req_id"], utype, body["kind"], body["key"])
    item = _item(body["item"])
    if utype == REQ_PUT:
        return KvRequest(root["req_id"], utype, body["kind"], item.key, item)
    return KvRequest(root["req_id"], utype, body["kind"], item.key, item, body["expected_md"])


def decode_response(buf) -> KvResponse:
    try:
        root = fbverify.verify(buf, _RESPONSE)
    except fbverify.VerifyError as e:
        raise BadMessage(str(e)) from None
    utype, body = root["response"]
    if utype == RESP_GET:
        return KvResponse(root["req_id"], utype, _item(body["item"]) if body["item"] else None)
    return KvResponse(root["req_id"], utype, err=body["err"])


def _build_item(b, item: KvItem):
    key = b.CreateByteVector(item.key)
    value = b.CreateByteVector(item.value)
    md = b.CreateByteVector(item.metadata) if item.metadata else None
    Item.Start(b)
    if item.timestamp:
        Item.AddTimestamp(b, item.timestamp)
    Item.AddKey(b, key)
    Item.AddValue(b, value)
    if md is not None:
        Item.AddMetadata(b, md)
    return Item.End(b)


def encode_get_response(req_id, item: Optional[KvItem]) -> bytes:
    b = flatbuffers.Builder(128 + (len(item.value) + len(item.key) + len(item.metadata) if item else 0))
    it = _build_item(b, item) if item else None
    GetResponse.Start(b)
    if it is not None:
        GetResponse.AddItem(b, it)
    member = GetResponse.End(b)
    return _finish_response(b, req_id, RESP_GET, member)


def encode_put_response(req_id, err: Optional[str] = None) -> bytes:
    b = flatbuffers.Builder(64 + (len(err) * 4 if err else 0))
    s = b.CreateString(err) if err else None
    PutResponse.Start(b)
    if s is not None:
        PutResponse.AddErr(b, s)
    member = PutResponse.End(b)
    return _finish_response(b, req_id, RESP_PUT, member)


def _finish_response(b, req_id, utype, member):
    Response.Start(b)
    Response.AddReqId(b, req_id)
    Response.AddResponseType(b, utype)
    Response.AddResponse(b, member)
    b.Finish(Response.End(b))
    return bytes(b.Output())


def encode_request(req: KvRequest) -> bytes:
    """Builds a request buffer the way the engine's clients do (used by tests)."""
    b = flatbuffers.Builder(1024)
    if req.type == REQ_GET:
        key = b.CreateByteVector(req.key)
        GetRequest.Start(b)
        GetRequest.AddKind(b, req.kind)
        GetRequest.AddKey(b, key)
        member = GetRequest.End(b)
    elif req.type == REQ_PUT:
        it = _build_item(b, req.item)
        PutRequest.Start(b)
        PutRequest.AddKind(b, req.kind)
        PutRequest.AddItem(b, it)
        member = PutRequest.End(b)
    else:
        it = _build_item(b, req.item)
        md = b.CreateByteVector(req.expected_md)
        TryPutRequest.Start(b)
        TryPutRequest.AddKind(b, req.kind)
        TryPutRequest.AddExpectedMd(b, md)
        TryPutRequest.AddItem(b, it)
        member = TryPutRequest.End(b)
    Request.Start(b)
    Request.AddReqId(b, req.req_id)
    Request.AddRequestType(b, req.type)
    Request.AddRequest(b, member)
    b.Finish(Request.End(b))
    return bytes(b.Output())


def frame(body: bytes) -> bytes:
    return struct.pack("<I", len(body)) + body
