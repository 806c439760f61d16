#!/usr/bin/env python3
# Reference AWS Signature Version 4 over hmac and hashlib, for the signer's tests. Reads one JSON
# object from standard input: method, url, headers ([[name, value], ...]: the headers to sign
# beside x-amz-date and x-amz-security-token), payload, access_key, secret_key, session_token (or
# null), region, service, amz_date ("YYYYMMDDTHHMMSSZ"). Prints the Authorization header value.
import hashlib
import hmac
import json
import sys
import urllib.parse


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def sign(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


req = json.load(sys.stdin)
parts = urllib.parse.urlsplit(req["url"])
canonical_uri = urllib.parse.quote(parts.path or "/", safe="/~")
pairs = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
canonical_query = "&".join(
    sorted(urllib.parse.quote(k, safe="~") + "=" + urllib.parse.quote(v, safe="~") for k, v in pairs))
headers = [(n.lower(), " ".join(v.split())) for n, v in req["headers"]]
headers.append(("x-amz-date", req["amz_date"]))
if req.get("session_token") is not None:
    headers.append(("x-amz-security-token", req["session_token"]))
headers.sort(key=lambda h: h[0])
canonical_headers = "".join(n + ":" + v + "\n" for n, v in headers)
signed = ";".join(n for n, _ in headers)
canonical_request = "\n".join([req["method"], canonical_uri, canonical_query, canonical_headers, signed,
                               sha256_hex(req["payload"].encode())])
date = req["amz_date"][:8]
scope = "/".join([date, req["region"], req["service"], "aws4_request"])
to_sign = "\n".join(["AWS4-HMAC-SHA256", req["amz_date"], scope, sha256_hex(canonical_request.encode())])
key = sign(("AWS4" + req["secret_key"]).encode(), date)
key = sign(key, req["region"])
key = sign(key, req["service"])
key = sign(key, "aws4_request")
signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
print("AWS4-HMAC-SHA256 Credential=" + req["access_key"] + "/" + scope + ", SignedHeaders=" + signed +
      ", Signature=" + signature, end="")
