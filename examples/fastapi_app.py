"""FastAPI on velmor: `velmor examples.fastapi_app:app`.

    curl localhost:8000/items/3?q=x
    curl localhost:8000/items -H 'content-type: application/json' -d '{"name": "pen", "price": 2.5}'
    curl localhost:8000/upload -F file=@README.md
"""

import hashlib
from typing import Optional

from fastapi import FastAPI, UploadFile
from pydantic import BaseModel

app = FastAPI(title="velmor example")


class Item(BaseModel):
    name: str
    price: float


@app.get("/items/{item_id}")
async def read_item(item_id: int, q: Optional[str] = None):
    return {"item_id": item_id, "q": q}


@app.post("/items")
async def create_item(item: Item):
    return {"name": item.name, "price_with_tax": round(item.price * 1.2, 2)}


@app.post("/upload")
async def upload(file: UploadFile):
    data = await file.read()
    return {"filename": file.filename, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
