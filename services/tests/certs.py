"""Throw-away certificate authority, service and client identities, and request signing."""

import base64
import datetime
import ipaddress
import os
import time
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import NameOID


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _hash_for(key):
    return None if isinstance(key, ed25519.Ed25519PrivateKey) else hashes.SHA256()


class Identity:
    def __init__(self, key, cert):
        self.key, self.cert = key, cert

    def cert_pem(self):
        return self.cert.public_bytes(serialization.Encoding.PEM)

    def key_pem(self):
        return self.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption())

    def write(self, tls_dir, ca=None):
        os.makedirs(tls_dir, exist_ok=True)
        Path(tls_dir, "tls.crt").write_bytes(self.cert_pem())
        Path(tls_dir, "tls.key").write_bytes(self.key_pem())
        if ca is not None:
            Path(tls_dir, "ca.crt").write_bytes(ca.cert_pem())

    def headers(self, method, path, t=None, alg=None, message=None):
        """The signature headers the engine's signed clients send."""
        t = int(time.time()) if t is None else t
        msg = message if message is not None else f"{t}.{method}.{path}".encode()
        if isinstance(self.key, ed25519.Ed25519PrivateKey):
            sig, code = self.key.sign(msg), 2055
        else:
            sig, code = self.key.sign(msg, ec.ECDSA(hashes.SHA256())), 1027
        der = self.cert.public_bytes(serialization.Encoding.DER)
        return {"x-vorn-cert": base64.b64encode(der).decode(),
                "x-vorn-auth": f"t={t},alg={alg or code},sig={base64.b64encode(sig).decode()}"}


def _cert(subject_cn, key, issuer, issuer_key, is_ca=False, sans=()):
    now = datetime.datetime.utcnow()
    b = (x509.CertificateBuilder().subject_name(_name(subject_cn)).issuer_name(issuer)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
         .add_extension(x509.BasicConstraints(ca=is_ca, path_length=None), critical=True))
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(list(sans)), critical=False)
    return b.sign(issuer_key, _hash_for(issuer_key))


def make_ca(cn="test-ca"):
    key = ed25519.Ed25519PrivateKey.generate()
    return Identity(key, _cert(cn, key, _name(cn), key, is_ca=True))


def issue(ca, cn, key_type="ed25519"):
    key = ed25519.Ed25519PrivateKey.generate() if key_type == "ed25519" else ec.generate_private_key(ec.SECP256R1())
    sans = [x509.DNSName(cn), x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
    return Identity(key, _cert(cn, key, ca.cert.subject, ca.key, sans=sans))
