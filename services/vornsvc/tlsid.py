"""A service's TLS identity and the checking of signed requests.

A service role directory (for example "web" in the environment home) may hold
tls/tls.crt (chain, leaf first), tls/tls.key and tls/ca.crt. When tls.crt exists the
service speaks TLS, asks clients for their certificate, and the web service requires
the signature headers on its API paths.

Signed request headers:
  x-vorn-cert: base64 (standard, padded) of the client's leaf certificate, DER
  x-vorn-auth: "t={unix seconds},alg={TLS signature scheme code},sig={base64 signature}"
The signature covers the UTF-8 text "{t}.{METHOD}.{path}", the path without its query.
"""

import base64
import datetime
import os
import re
import ssl
import time

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.serialization import Encoding

_PEM = Encoding.PEM

# Largest accepted distance between the signature's time and the server clock.
MAX_SKEW_SECONDS = 300

ALG_ED25519, ALG_P256, ALG_P384, ALG_RSA = 2055, 1027, 1283, 1025


class TlsIdentityError(Exception):
    pass


class SignatureError(Exception):
    pass


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _pem_certs(data: bytes, path):
    blocks = re.findall(rb"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----", data, re.S)
    certs = []
    for b in blocks:
        try:
            certs.append(x509.load_pem_x509_certificate(b))
        except ValueError as e:
            raise TlsIdentityError(f"Cannot parse {path}: {e}") from None
    return certs


class TlsIdentity:
    """The certificate, key and trust anchors of one service role."""

    def __init__(self, tls_dir):
        self.dir = tls_dir
        self.crt = os.path.join(tls_dir, "tls.crt")
        self.key = os.path.join(tls_dir, "tls.key")
        ca = os.path.join(tls_dir, "ca.crt")
        try:
            chain_pem = _read(self.crt)
            _read(self.key)
        except OSError as e:
            raise TlsIdentityError(f"Cannot read {e.filename}: {e.strerror}") from None
        chain = _pem_certs(chain_pem, self.crt)
        if not chain:
            raise TlsIdentityError(f"No certificate in {self.crt}")
        try:
            ca_pem = _read(ca)
        except FileNotFoundError:
            ca_pem = b""
        except OSError as e:
            raise TlsIdentityError(f"Cannot read {ca}: {e.strerror}") from None
        if ca_pem.strip():
            anchors = _pem_certs(ca_pem, ca)
            if not anchors:
                raise TlsIdentityError(f"No certificate in {ca}")
        elif len(chain) > 1:
            anchors = chain[1:]
        else:
            anchors = chain  # a self-signed certificate trusts itself
        self.anchors = anchors
        self.anchors_pem = b"".join(a.public_bytes(_PEM) for a in anchors)

    def server_context(self, require_client_cert):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        try:
            ctx.load_cert_chain(self.crt, self.key)
        except (ssl.SSLError, OSError) as e:
            raise TlsIdentityError(f"Cannot load {self.crt} with {self.key}: {e}") from None
        ctx.load_verify_locations(cadata=self.anchors_pem.decode("ascii"))
        ctx.verify_mode = ssl.CERT_REQUIRED if require_client_cert else ssl.CERT_OPTIONAL
        return ctx

    # -- signed requests --------------------------------------------------------------
    def verify_request(self, headers, method, path, now=None):
        """Checks the signature headers of a request; returns the signer's certificate."""
        cert_b64 = headers.get("x-vorn-cert")
        auth = headers.get("x-vorn-auth")
        if not cert_b64 or not auth:
            raise SignatureError("missing x-vorn-cert or x-vorn-auth header")
        try:
            cert = x509.load_der_x509_certificate(base64.b64decode(cert_b64, validate=True))
        except (ValueError, TypeError) as e:
            raise SignatureError(f"unreadable x-vorn-cert: {e}") from None
        self._check_chain(cert, now)
        m = re.fullmatch(r"t=(\d+),alg=(\d+),sig=([A-Za-z0-9+/=]+)", auth)
        if not m:
            raise SignatureError("malformed x-vorn-auth")
        t, alg = int(m[1]), int(m[2])
        try:
            sig = base64.b64decode(m[3], validate=True)
        except ValueError:
            raise SignatureError("malformed signature in x-vorn-auth") from None
        current = time.time() if now is None else now
        if abs(current - t) > MAX_SKEW_SECONDS:
            raise SignatureError(f"signature time {t} is more than {MAX_SKEW_SECONDS}s from the server clock")
        message = f"{t}.{method}.{path}".encode("utf-8")
        key = cert.public_key()
        try:
            if isinstance(key, ed25519.Ed25519PublicKey) and alg == ALG_ED25519:
                key.verify(sig, message)
            elif isinstance(key, ec.EllipticCurvePublicKey) and alg == ALG_P256 and key.curve.name == "secp256r1":
                key.verify(sig, message, ec.ECDSA(hashes.SHA256()))
            elif isinstance(key, ec.EllipticCurvePublicKey) and alg == ALG_P384 and key.curve.name == "secp384r1":
                key.verify(sig, message, ec.ECDSA(hashes.SHA384()))
            elif isinstance(key, rsa.RSAPublicKey) and alg == ALG_RSA:
                key.verify(sig, message, padding.PKCS1v15(), hashes.SHA256())
            else:
                raise SignatureError(f"signature scheme {alg} does not match the certificate's key")
        except InvalidSignature:
            raise SignatureError("bad signature") from None
        return cert

    def _check_chain(self, cert, now):
        when = datetime.datetime.utcfromtimestamp(time.time() if now is None else now)
        if not cert.not_valid_before <= when <= cert.not_valid_after:
            raise SignatureError("client certificate is not valid at this time")
        for anchor in self.anchors:
            if cert == anchor:
                return
            if anchor.subject != cert.issuer:
                continue
            try:
                _verify_issued_by(cert, anchor)
                return
            except (InvalidSignature, TypeError, ValueError):
                continue
        raise SignatureError("client certificate is not issued by a trusted authority")


def _verify_issued_by(cert, issuer):
    key = issuer.public_key()
    if isinstance(key, ed25519.Ed25519PublicKey):
        key.verify(cert.signature, cert.tbs_certificate_bytes)
    elif isinstance(key, ec.EllipticCurvePublicKey):
        key.verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
    elif isinstance(key, rsa.RSAPublicKey):
        key.verify(cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(), cert.signature_hash_algorithm)
    else:
        raise TypeError("unsupported issuer key")


def load_optional(role_dir):
    """The identity in role_dir/tls, or None when it has no tls.crt."""
    tls_dir = os.path.join(role_dir, "tls")
    if not os.path.exists(os.path.join(tls_dir, "tls.crt")):
        return None
    return TlsIdentity(tls_dir)
